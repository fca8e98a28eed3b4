/*
 * Turns compile-time macros and the compiler's build date into version texts, and names the
 * platform picked by the preprocessor. version_info prints a banner through version_info2, which
 * joins the texts of version_get and version_getos between two rows of dashes. The fallback macros
 * apply when the build defines none.
 */
#include "version.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef ZORV_VERSION
#define ZORV_VERSION "0.0.0"
#endif
#ifndef ZORV_BUILD_ID
#define ZORV_BUILD_ID "000000"
#endif

namespace {

// __DATE__ ("Mar  5 2024") as year-month-day.
void build_date(char out[11])
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *d = __DATE__;
    int month = 1;
    // Names sit three letters apart: "Mar" matches at i = 2, offset 6, and gives month 3, written
    // as "03".
    for (int i = 0; i < 12; i++)
        if (!strncmp(months + 3 * i, d, 3))
            month = i + 1;
    memcpy(out, d + 7, 4);
    out[4] = '-';
    out[5] = (char)('0' + month / 10);
    out[6] = (char)('0' + month % 10);
    out[7] = '-';
    // __DATE__ pads a one-digit day with a space, so "Mar  5 2024" becomes 2024-03-05.
    out[8] = d[4] == ' ' ? '0' : d[4];
    out[9] = d[5];
    out[10] = '\0';
}

} // namespace

extern "C" {

char *version_get(char *buf, const char *relno)
{
    if (!buf)
        return buf;
    char date[11];
    build_date(date);
    snprintf(buf, VERSION_TEXT_SIZE, "%s.%s/%s", relno ? relno : ZORV_VERSION, ZORV_BUILD_ID,
             date);
    return buf;
}

const char *version_getos(void)
{
#if defined(__linux__) && defined(__x86_64__)
    return "Linux 64-bit, x86";
#elif defined(__linux__) && defined(__aarch64__)
    return "Linux 64-bit, arm";
#elif defined(__linux__)
    return "Linux";
#else
    return "unknown";
#endif
}

void version_info2(const char *productname, const char *relno)
{
    char v[VERSION_TEXT_SIZE];
    char text[256];
    int n = snprintf(text, sizeof text, "%s %s (%s)", productname ? productname : "",
                     version_get(v, relno), version_getos());
    if (n < 0)
        return;
    // Measured on the buffer, not taken from n, so the dashes still fit a text cut at 255
    // characters.
    size_t len = strlen(text);
    std::string dashes(len, '-');
    printf("%s\n%s\n%s\n", dashes.c_str(), text, dashes.c_str());
}

void version_info(void)
{
    version_info2(VERSION_PRODUCT, nullptr);
}

} // extern "C"
