// Commands of the vendor service: the account, the cloud models and sign-in.
#include "cloud/account.h"
#include "cloud/catalog.h"
#include "cloud/cloud.h"
#include "cloud/commands.h"
#include "cloud/login.h"
#include "command/command_table.h"

namespace corvane {

// The four commands that exchange requests with the service go on Lane::Runtime, because those
// calls block until answered; the sign-in status and the credits URL go on Lane::Main.
void cloud::register_commands(CommandTable& table) {
    table.add("auth_status", Lane::Main, [](CommandContext&) -> Result<Json> {
        return Json(cloud::is_authenticated());
    });
    table.add("get_cloud_credits_url", Lane::Main, [](CommandContext&) -> Result<Json> {
        return Json(cloud::account_credits_url());
    });
    table.add("get_cloud_models", Lane::Runtime, [](CommandContext&) -> Result<Json> {
        return cloud::to_json(TRY(cloud::get_model_catalog()));
    });
    table.add("set_cloud_model", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        // Both arguments are read before the call, so a failure on either one ends the command
        // with nothing saved.
        auto capability = TRY(c.args.text("capability"));
        auto model_id = TRY(c.args.text("modelId"));
        return cloud::to_json(TRY(cloud::set_cloud_model(capability, model_id)));
    });
    table.add("begin_login", Lane::Runtime, [](CommandContext&) -> Result<Json> {
        // The answer is the checked authorization URL as a string, which the caller has to open.
        return Json(TRY(cloud::begin_login()));
    });
    table.add("complete_login", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        auto callback = TRY(c.args.text("callbackUrl"));
        TRY(cloud::complete_login(callback));
        // Success is a bare null: the tokens go into the stored document and are not handed to the
        // caller.
        return Json(nullptr);
    });
}

}  // namespace corvane
