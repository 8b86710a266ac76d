// Sign-out everywhere: the server first, then the store, then the stamp that tells
// the other shells, all under the device lock.

#include "shared-signin/shared_signin.h"

namespace ovrel::shared_signin {

SignOutResult sign_out_everywhere(SigninContext& context)
{
    auto lock = acquire_device_lock(context.directory, context.lock_wait);
    if (!lock)
        return { SignOutResult::Kind::Busy, false };

    auto record = load_shared_record(context.store);
    if (!record)
        return { SignOutResult::Kind::NoVault, false }; // the guard releases the lock
    bool had_record = record->has_value();
    if (had_record)
        logout_everywhere(context.client, (*record)->refresh_token);

    // Also removes an item whose text is no valid record.
    if (!delete_shared_record(context.store))
        return { SignOutResult::Kind::NoVault, false };

    raise_signed_out_at(context.directory);
    release_device_lock(*lock);
    return { SignOutResult::Kind::Done, had_record };
}

} // namespace ovrel::shared_signin
