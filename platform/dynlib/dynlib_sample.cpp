// A small library for the loader's tests: one plain export and a version record.
#include "platform/dynlib/dynlib.h"

extern "C" __attribute__((visibility("default"))) int sample_add(int a, int b) { return a + b; }

TARVEL_VERSION_RECORD(2, 5, 0, 13);
