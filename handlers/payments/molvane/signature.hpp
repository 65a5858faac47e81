#pragma once
#include <string>
#include <string_view>

#include "host/http/request.hpp"

namespace molvane {

// The text a YooMoney notification's sha1_hash covers: notification_type, operation_id, amount,
// currency, datetime, sender, codepro, the notification secret and label, joined with "&"; an
// absent field stands as None.
std::string string_to_hash(const host::http::FormData& data, std::string_view notification_secret);

}  // namespace molvane
