/*
 * Ordered tests turn a status and an error into one message; the first match wins, and the status
 * is tried before the error's cause.
 */
#include "collector/direct/delivery_words.hpp"

#include "collector/platform/http.hpp"

namespace collector {

std::string PlainDeliveryError(int http_status, const base::Error& error) {
  if (KeyRefused(http_status)) return "知識庫不接受這組金鑰——請重新登入";
  if (http_status != 0) return error.Message();
  // From here the status is 0, so only the error can tell the cases apart.
  if (error.Is(platform::ErrUntrustedCertificate()))
    return "知識庫的憑證不受信任，連線已中止——請確認網址，或請管理員檢查憑證";
  if (error.Is(platform::ErrNameNotResolved())) return "找不到知識庫的主機名稱——請確認網址與網路連線";
  if (error.Is(platform::ErrConnectionRefused())) return "知識庫拒絕連線——服務可能沒有在執行";
  if (error.IsKind(base::ErrorKind::Timeout)) return "知識庫逾時沒有回應";
  return "知識庫連不上：" + error.Message();
}

}  // namespace collector
