/*
 * Turns a caught exception into short text by rethrowing it and letting the catch clauses choose
 * the name. failure_cause relies on failure_kind for everything but ClientError, which it must
 * catch first: as a std::runtime_error it would otherwise be named "RuntimeError". Both need a
 * pointer that holds an exception, since rethrowing a null one is undefined.
 */
#include "common/failure.hpp"

#include "common/error.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

namespace dubloom {

// The first matching clause wins, so derived types must stand before their bases: filesystem_error
// before system_error, and std::exception last of the typed ones.
std::string failure_kind(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NamedError& e) {
    return e.kind();
  } catch (const std::filesystem::filesystem_error&) {
    return "FileSystemError";
  } catch (const std::system_error&) {
    return "SystemError";
  } catch (const Json::out_of_range&) {
    return "MissingField";
  } catch (const Json::type_error&) {
    return "TypeError";
  } catch (const Json::parse_error&) {
    return "ParseError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::domain_error&) {
    return "ValueError";
  } catch (const std::length_error&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (const std::exception&) {
    return "RuntimeError";
  } catch (...) {
    return "UnknownError";
  }
}

std::string failure_cause(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    return e.cause().empty() ? e.code() + ": " + e.message() : e.cause();
  } catch (const std::exception& e) {
    return failure_kind(failure) + ": " + e.what();
  } catch (...) {
    // Something thrown that is no std::exception has no what(), so the kind stands alone.
    return failure_kind(failure);
  }
}

}  // namespace dubloom

#include "common/full_disk.hpp"
#include "platform/errors.hpp"

#include <cerrno>

namespace dubloom {

// Decides by the error code alone; the message text plays no part.
bool is_no_space(const std::system_error& error) { return platform::is_no_space(error.code()); }

}  // namespace dubloom
