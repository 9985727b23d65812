// The extension module brenvold_dat._brenvold_dat; the package brenvold_dat re-exports it.
#include "bindings.hpp"

PYBIND11_MODULE(_brenvold_dat, m) {
    m.doc() = "Reading DAT archives: the header, the directory, files by id, the whole-archive scan, "
              "Region records and the vertex-modulation survey.";
    brenvold_dat::python::bind_errors(m);
    brenvold_dat::python::bind_region(m);
    brenvold_dat::python::bind_archive(m);
}
