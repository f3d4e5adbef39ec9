#pragma once

#include <nanobind/nanobind.h>

// _b64decode and _b64encode: the request walk's base64, run without the
// interpreter lock so that a request's images are read and written in
// parallel with each other and with the pictures being sanitized.
void bind_base64(nanobind::module_& m);
