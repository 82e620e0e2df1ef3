// Placeholder until the emulated platform lands.
extern "C" int ovraPlaceholderSymbol() { return 0; }
