#include <nanobind/nanobind.h>
NB_MODULE(quastor, m) {}
