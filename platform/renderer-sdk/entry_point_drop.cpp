// Builds of the library that lack one entry point, for the binding's tests of a library that
// misses a name: the definition stays (so the sources are the same), but the symbol is made
// hidden at assembly level and so never reaches the dynamic symbol table.

#ifdef KELO_STANDIN_DROP_ENTRY
#define KELO_STANDIN_TEXT(x) #x
#define KELO_STANDIN_HIDE(x) __asm__(".hidden " KELO_STANDIN_TEXT(x))
KELO_STANDIN_HIDE(KELO_STANDIN_DROP_ENTRY);
#endif
