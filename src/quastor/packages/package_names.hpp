// Checks of the package names, versions and extras that reach the installer.
// They come from peers (the add-in's stored list, the IDE's edits) and end up
// on pip's command line and in the package cache's folder names, so anything
// that is not a plain distribution name, an exact version or an extra name is
// refused before the installer is called.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// Raises ValueError with a text that names the bad value when the name, the
// version or one of the extras (None or a list) is not acceptable.
void check_install_request(nb::handle name, nb::handle version, nb::handle extras);

}  // namespace quastor
