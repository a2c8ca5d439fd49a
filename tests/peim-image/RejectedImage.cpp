// An image that the PEIM image check must reject on every count: initialised
// and zeroed writable data, x87 and MMX code of its own, and (linked with
// MinGW's default script) an import directory.
extern "C" {

int gBootCount = 1;
unsigned char gScratch[64];

int CmosPeiEntryPoint(void *, void *) {
  __asm__ __volatile__("fld1\n\tfstp %%st(0)\n\temms" : : : "memory");
  gScratch[gBootCount & 63] = 1;
  return ++gBootCount;
}
}
