#pragma once

#include <ruby.h>

#include <cstddef>
#include <vector>

// Kelo.parse_model and Kelo.parse_definition: the host model into mesh templates. The
// definitions that need no Ruby are parsed on worker threads through the host's C API
// while the calling thread parses, through Ruby, the collections whose faces may hold
// openings cut by components.
namespace KeloPlugin {

VALUE parseModel(VALUE self, VALUE model);
VALUE parseDefinition(VALUE self, VALUE object);

// The threads a parse may use: the count every part of the suite uses
// (KUtils::getDefaultNumThreads: KELO_NUM_THREADS, else the processors of the
// process's affinity mask), at least 1.
int availableProcessors();

// How n definitions are split over w workers: job 0 takes n div w plus the remainder,
// every other job n div w. Returns the first index of each job and, last, n.
std::vector<size_t> splitJobs(size_t n, size_t workers);

} // namespace KeloPlugin
