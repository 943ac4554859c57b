// Points purchase: the catalogue both services agree on, orders at the payment centre and
// their status. One Payment object per sign-in; it forgets its orders when it is replaced.
#pragma once

#include "api/api.hpp"
#include "common/json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dubloom::payment {

// Longest QR-code data URL accepted from the payment centre.
inline constexpr std::size_t MAX_QR_CODE = 2000000;

// "YYYY-MM-DD HH:MM:SS" read as a wall-clock time in UTC+8, as seconds since the Unix epoch;
// nullopt when it does not parse. Independent of the machine's time zone.
std::optional<double> deadline_seconds(const std::string& text);

class Payment {
 public:
  explicit Payment(std::shared_ptr<api::API> api);

  // {"profile", "goods", "points_per_minute"}: the packages both services list.
  Json catalog() const;
  // Creates an order for the package, or returns the unpaid, unexpired order of this object
  // for it. Returns a copy of the order record.
  Json create(const Json& goods_id);
  // {"sn", "paid", "profile", "profile_error"} of an order created by this object.
  Json status(const Json& sn);

 private:
  std::shared_ptr<api::API> api;
  Json orders = Json::object();  // sn → order record, in order of creation
  std::recursive_mutex lock;     // serialises create and status
};

}  // namespace dubloom::payment
