// Linked into every test program of the sanitized build: the leak check
// leaves out the third-party libraries' own leaks listed in
// scripts/lsan.supp, also when a test runs by hand. LSAN_OPTIONS in the
// environment still has the last word.
extern "C" const char* __lsan_default_options() { return "suppressions=" TARVEL_SOURCE_DIR "/scripts/lsan.supp"; }
