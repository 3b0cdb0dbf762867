// A shared library without the extension entry point: loading it must fail and register nothing.
extern "C" __attribute__((visibility("default"))) int not_an_extension() { return 1; }
