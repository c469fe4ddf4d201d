// A file of a deliverable, compiled with exactly that deliverable's include
// path (its own folder, the platform headers and the shared records). It
// includes the header the test names: the card model, the platform's control
// interface and the simulated machine lie outside every deliverable, so the
// include must not be found.
#include NXK4_PROBE_HEADER
