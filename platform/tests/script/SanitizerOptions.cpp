// Default sanitizer options for the executables that run JavaScriptCore: the suppression files
// next to this one (see them for why). Settings in TSAN_OPTIONS / UBSAN_OPTIONS still apply on
// top. The functions are only called when the executable is built with the sanitizer.
extern "C" {

const char* __tsan_default_options() {
  return "suppressions=" TESSARY_JSC_TSAN_SUPPRESSIONS;
}

const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" TESSARY_JSC_UBSAN_SUPPRESSIONS;
}

}  // extern "C"
