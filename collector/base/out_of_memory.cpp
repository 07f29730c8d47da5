/*
 * Creates the error once, so Error::Is can match it by identity.
 */
#include "collector/base/out_of_memory.hpp"

namespace base {

const Error& OutOfMemoryError() {
  static const Error error = Error::New("記憶體不足，這份文件無法處理（太大或結構太複雜）");
  return error;
}

}  // namespace base
