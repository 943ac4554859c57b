// The points-purchase commands: they forward to the current sign-in's Payment object.
#include "bridge/commands.hpp"
#include "bridge/context.hpp"
#include "bridge/user_state.hpp"
#include "payment/payment.hpp"

namespace dubloom::bridge::commands {

Json payment_catalog(Context& context, const Json&) { return context.user.payment()->catalog(); }
Json create_payment(Context& context, const Json& args) { return context.user.payment()->create(args.at(0)); }
Json payment_status(Context& context, const Json& args) { return context.user.payment()->status(args.at(0)); }

}  // namespace dubloom::bridge::commands
