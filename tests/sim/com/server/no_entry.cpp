// A module that loads but serves no classes: it has no DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int NotACOMServer() { return 0; }
