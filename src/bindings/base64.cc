#include "bindings/base64.h"

#include <cstdint>
#include <string_view>

#include "text/base64.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A bytes object of `size` bytes for the caller to fill before anyone else
// sees it; a MemoryError when it cannot be had.
nb::bytes new_bytes(size_t size, char** contents) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (object == nullptr) throw nb::python_error();
  *contents = PyBytes_AsString(object);
  return nb::steal<nb::bytes>(object);
}

// The characters of `text` from `start` on. A str is immutable and the
// caller holds it for the whole call, so its UTF-8 form (for an ASCII str,
// its own storage) may be read with the lock released.
std::string_view characters(const nb::str& text, size_t start) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  if (start > static_cast<size_t>(size)) throw nb::index_error("start is past the end of the text");
  return std::string_view(utf8, static_cast<size_t>(size)).substr(start);
}

nb::bytes b64decode(const nb::str& text, bool lenient, size_t start) {
  const std::string_view chars = characters(text, start);
  char* out = nullptr;
  nb::bytes result = new_bytes(tessary::base64_decoded_size(chars), &out);
  tessary::Base64Status status;
  {
    nb::gil_scoped_release release;
    status = tessary::base64_decode(chars, lenient, reinterpret_cast<uint8_t*>(out));
  }
  if (status != tessary::Base64Status::kOk) {
    throw nb::value_error(tessary::base64_status_text(status));
  }
  return result;
}

nb::bytes b64encode(const nb::bytes& data) {
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  char* out = nullptr;
  nb::bytes result = new_bytes(tessary::base64_encoded_size(size), &out);
  {
    nb::gil_scoped_release release;
    tessary::base64_encode(bytes, size, out);
  }
  return result;
}

}  // namespace

void bind_base64(nb::module_& m) {
  m.def("_b64decode", &b64decode, "text"_a, "lenient"_a = false, "start"_a = 0,
        "The bytes the base64 text spells from `start` on, decoded with the interpreter "
        "lock released; ValueError (saying why, quoting nothing) unless it is the one "
        "canonical spelling of its bytes. `lenient` takes the URL-safe alphabet (never "
        "both in one text) and a missing closing padding.");
  m.def("_b64encode", &b64encode, "data"_a,
        "The padded standard base64 of the bytes, as bytes, encoded with the interpreter "
        "lock released.");
}
