// Accounts and login tokens, shared by the user centre, the payment centre and the admin
// interface.
#pragma once

#include "cloud.hpp"

namespace dubloom::cloud {

// The account of a phone number, created with the starting points when new.
Json account_for_phone(Cloud& cloud, const std::string& phone);
// A fresh login token for the account; only its digest is kept.
std::string issue_token(Cloud& cloud, const Json& account);
// Credits a paid order's package to its account, once.
void credit_order(Cloud& cloud, const std::string& sn);

// The phone number QR sign-ins belong to unless an admin scan names another.
inline constexpr const char* DEFAULT_PHONE = "13800000000";

}  // namespace dubloom::cloud
