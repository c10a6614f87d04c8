// The crash handler executable that the crash-reporting kit starts beside a process it watches.
#include "crash_handler.h"

int main() { return crashkit::run_crash_handler(); }
