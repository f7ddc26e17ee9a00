#include "provision/code_address.h"

#include <string>

#include "security/input_checks.h"

namespace veltrin {

Status require_https_code_address(std::string_view address) {
  if (require_https_url(address)) return ok_status();
  return make_error("Ссылка на файл игры должна быть https://, а не " + std::string(address),
                    "refused a download address that is not https");
}

}  // namespace veltrin
