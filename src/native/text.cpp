#include "text.h"

namespace quelmark::text {

nb::str read_text(nb::handle path) {
  nb::object raw = path.attr("read_bytes")();
  if (!PyBytes_Check(raw.ptr())) throw nb::type_error("read_bytes() did not return bytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &data, &len) != 0) throw nb::python_error();
  // The host's own decoder, so replacement follows its rules byte for byte.
  PyObject* decoded = PyUnicode_DecodeUTF8(data, len, "replace");
  if (!decoded) throw nb::python_error();
  return nb::steal<nb::str>(decoded);
}

}  // namespace quelmark::text
