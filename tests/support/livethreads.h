// Threads of the code under test that have started and not yet returned
// from their function. A connector may be freed only once its instance and
// reader threads have let go of it, which they do after they stopped
// counting as instances; a test's tear-down waits for this count to reach
// zero. The count is kept by a wrapper of zorvthread_create: a test that
// uses it lists zorvthread_create among its `// zorv-wrap:` functions.
#pragma once

namespace zorvtest {

int live_threads();

} // namespace zorvtest
