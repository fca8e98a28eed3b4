// The HTTP client connector's instances side by side: two connectors of
// four instances each against one loopback peer, one batching by keyword
// into the keyword queues all connectors share, one sending single
// messages. Every message ends exactly once, every batch has an id of its
// own and holds messages of its own connector only.
// zorv-real: http
// zorv-wrap: connector_after_send dlr_extract_and_send csm_handle_event
// ctest-labels: tsan
#include <gtest/gtest.h>

#include "httpclientfixture.h"

namespace {

TEST_F(HttpConnectorTest, TwoConnectorsFourInstancesEach)
{
    peer_.set_handler([](const RawRequest &) {
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    });
    std::string port = std::to_string(peer_.port());
    start_sections("CONNECTOR bat <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nINSTANCES=4\n"
                   "MESSAGES_PER_REQUEST=3\nADDRESS=http://127.0.0.1:" + port + "/bat\n>\n"
                   "CONNECTOR one <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nINSTANCES=4\n"
                   "ADDRESS=http://127.0.0.1:" + port + "/one\n>\n");
    connector_t *bat = connector_getbyname("bat"), *one = connector_getbyname("one");
    ASSERT_NE(bat, nullptr);
    ASSERT_NE(one, nullptr);
    const int kBatched = 98, kSingle = 60; // two queues left unfilled: sent by age
    std::thread feeder([&] {
        for (int i = 0; i < kBatched; i++)
            submit(entry(std::to_string(10000 + i),
                         {{QAP_OPTION_DESTADDR, "4670"},
                          {QAP_OPTION_KEYWORD, "K" + std::to_string(i % 4)},
                          {QAP_OPTION_MESSAGE, "b"}}),
                   bat);
    });
    for (int i = 0; i < kSingle; i++)
        submit(entry(std::to_string(20000 + i), {{QAP_OPTION_DESTADDR, "4670"}, {QAP_OPTION_MESSAGE, "s"}}),
               one);
    feeder.join();
    ASSERT_TRUE(eventually([&] { return ends().size() >= (size_t)(kBatched + kSingle); }, 60000ms))
        << ends().size();
    std::map<std::string, int> seen;
    for (const End &e : ends()) {
        seen[e.id]++;
        EXPECT_TRUE(e.delivered()) << e.id;
    }
    EXPECT_EQ(seen.size(), (size_t)(kBatched + kSingle));
    for (const auto &s : seen)
        EXPECT_EQ(s.second, 1) << s.first;
    std::map<std::string, int> ids;
    size_t batched = 0;
    for (const RawRequest &r : peer_.requests()) {
        if (r.target.compare(0, 4, "/bat") != 0) {
            EXPECT_EQ(r.target, "/one") << r.raw;
            continue;
        }
        ids[pair_value(r.body, "RequestID")]++;
        std::string content = pair_value(r.body, "Content");
        for (size_t p = content.find("SMS2HTTP_MSG%3E"); p != std::string::npos;
             p = content.find("SMS2HTTP_MSG%3E", p + 1))
            batched++;
    }
    EXPECT_EQ(batched, 2u * kBatched) << "each message in one batch (two tags each)";
    for (const auto &i : ids)
        EXPECT_EQ(i.second, 1) << "request id " << i.first;
}

} // namespace
