// Sanitizer reports that are not about our code.
//
// LeakSanitizer: c-ares keeps a few bytes of a name lookup that grpc core abandons when its
// channel goes before the lookup ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

// ThreadSanitizer: the distribution's grpc, abseil and protobuf libraries are not instrumented,
// so their own locking is invisible to it and every memory access they make through an
// intercepted function (memcpy, new and delete, epoll) looks unsynchronized. Those accesses are
// left out; our own code stays fully checked. So are the test server's calls inside grpc++'s
// callback-server code, which hands them between the library's threads the same way.
extern "C" const char* __tsan_default_suppressions() {
  return "race:CallbackUnaryHandler\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_synchronization.so.\n"
         "called_from_lib:libabsl_graphcycles_internal.so.\n"
         "called_from_lib:libabsl_base.so.\n"
         "called_from_lib:libabsl_malloc_internal.so.\n"
         "called_from_lib:libabsl_raw_hash_set.so.\n"
         "called_from_lib:libabsl_hashtablez_sampler.so.\n"
         "called_from_lib:libabsl_cord.so.\n"
         "called_from_lib:libabsl_cord_internal.so.\n"
         "called_from_lib:libabsl_cordz_info.so.\n"
         "called_from_lib:libabsl_cordz_handle.so.\n"
         "called_from_lib:libabsl_cordz_functions.so.\n"
         "called_from_lib:libabsl_strings.so.\n"
         "called_from_lib:libabsl_strings_internal.so.\n"
         "called_from_lib:libabsl_str_format_internal.so.\n"
         "called_from_lib:libabsl_status.so.\n"
         "called_from_lib:libabsl_statusor.so.\n"
         "called_from_lib:libabsl_time.so.\n"
         "called_from_lib:libabsl_time_zone.so.\n"
         "called_from_lib:libabsl_symbolize.so.\n"
         "called_from_lib:libabsl_stacktrace.so.\n"
         "called_from_lib:libabsl_spinlock_wait.so.\n"
         "called_from_lib:libabsl_throw_delegate.so.\n"
         "called_from_lib:libabsl_int128.so.\n"
         "called_from_lib:libabsl_hash.so.\n"
         "called_from_lib:libabsl_city.so.\n"
         "called_from_lib:libabsl_low_level_hash.so.\n"
         "called_from_lib:libabsl_raw_logging_internal.so.\n"
         "called_from_lib:libabsl_debugging_internal.so.\n"
         "called_from_lib:libabsl_demangle_internal.so.\n"
         "called_from_lib:libabsl_exponential_biased.so.\n"
         "called_from_lib:libabsl_civil_time.so.\n"
         "called_from_lib:libcares.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libprotobuf.so\n"
         "called_from_lib:libre2.so\n"
         "called_from_lib:libaddress_sorting.so\n";
}
