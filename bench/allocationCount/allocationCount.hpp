// Counts the heap allocations of a benchmark program, for figures such as allocations per event.
#pragma once

namespace zorix::bench {

// The count of global operator new calls of the whole process so far (every thread); the
// allocations of a stretch of work are the difference of two readings. Memory taken with malloc
// directly (ZeroMQ's message bodies over 33 bytes, for one) is not counted.
long Allocations();

}  // namespace zorix::bench
