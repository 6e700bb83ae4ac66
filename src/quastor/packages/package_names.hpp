// Checks of the package names, versions and extras that reach the package
// services. They come from peers (the add-in's stored list, the IDE's edits)
// and end up on pip's command line and in the package cache's folder names,
// so anything that is not a plain distribution name, an exact version or an
// extra name is refused before the resolver or the installer is called,
// whichever the host supplies.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// The text that names what is wrong with a package request, or "" when it
// may be used. An empty version is accepted when `allow_empty_version` is
// set: a workbook entry without a version asks the resolver for the newest
// one, while what reaches the installer always has an exact version.
std::string install_request_problem(nb::handle name, nb::handle version, nb::handle extras,
                                    bool allow_empty_version);

// Raises ValueError with a text that names the bad value when the name, the
// version or one of the extras (None or a list) is not acceptable.
void check_install_request(nb::handle name, nb::handle version, nb::handle extras);

}  // namespace quastor
