// Built into the fuzz target's library of the host's code: where that
// library's coverage counters lie, so that the target can hand the counts of
// a run in its child process back to the fuzzer.
extern "C" char __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" char __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

extern "C" __attribute__((visibility("default"))) void fuzz_host_counters(char **begin, char **end)
{
    *begin = __start___sancov_cntrs;
    *end = __stop___sancov_cntrs;
}
