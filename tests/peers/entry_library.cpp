// A library with one entry, for the loader's tests.
extern "C" int quorvinel_test_entry() { return 42; }
