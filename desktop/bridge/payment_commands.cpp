// The points-purchase commands: they forward to the bridge's Payment object.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "payment/payment.hpp"

namespace dubloom::bridge::commands {

Json payment_catalog(Bridge& bridge, const Json&) { return bridge.payment()->catalog(); }
Json create_payment(Bridge& bridge, const Json& args) { return bridge.payment()->create(args.at(0)); }
Json payment_status(Bridge& bridge, const Json& args) { return bridge.payment()->status(args.at(0)); }

}  // namespace dubloom::bridge::commands
