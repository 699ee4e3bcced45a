/*
 * Builds the localised text of an error from its kind and detail.
 */
#include "container/KQError.hpp"

#include "loc/L10n.hpp"

namespace kq {

// what_ must stay declared last, because errorDescription reads kind_ and detail_, which have to
// be initialised before it.
KQError::KQError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), what_(errorDescription()) {}

std::string KQError::errorDescription() const {
    switch (kind_) {
    case Kind::notFound: return L("errp.notFound", {detail_});
    case Kind::invalid: return L("errp.invalid", {detail_});
    case Kind::io: return L("errp.io", {detail_});
    case Kind::unavailable: return L("errp.unavailable", {detail_});
    case Kind::cancelled: return L("job.stopped");
    }
    return detail_;
}

} // namespace kq
