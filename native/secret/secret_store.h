#pragma once
// The credential store on the desktop's Secret Service (libsecret), for the app and the driver.
#include <memory>

#include "platform/credentials.h"

namespace corvane::native {

// Items live in the default collection with the attributes service, account and home (and kind
// and baseUrl where given). Reaching the service happens on each call, so a store made before a
// session bus exists still works once one does. Safe from any thread.
std::unique_ptr<platform::CredentialStore> make_secret_credential_store();

}  // namespace corvane::native
