// A loadable module without the engine's factory.
extern "C" int dubloom_not_an_engine() { return 0; }
