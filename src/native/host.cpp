#include "host.h"

#include <string>
#include <string_view>

namespace quelmark::host {

nb::handle import_attr(const char* module, const char* dotted) {
  nb::object obj = nb::module_::import_(module);
  std::string_view rest(dotted);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    obj = obj.attr(part.c_str());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return obj.release();
}

nb::object module_attr(nb::handle module, const char* name) { return module.attr(name); }

}  // namespace quelmark::host
