// Text, paths and pickled arrays between the library and Python.
#include "convert.h"

#include <string>

namespace meshload {

nb::str Text(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "surrogateescape");
  if (text == nullptr) throw nb::python_error();
  // The decoder returned a new reference, so steal takes it over without raising the count; borrow
  // would leak the string.
  return nb::steal<nb::str>(text);
}

nb::str PathText(const std::filesystem::path& path) {
  const std::string& native = path.native();
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

void BadState(const char* what, const char* why) {
  // The joined string is a temporary that lives until the exception is built: "mesh" and "not an
  // array" give "mesh state does not match its shape: not an array".
  throw nb::value_error((std::string(what) + " state does not match its shape: " + why).c_str());
}

}  // namespace meshload
