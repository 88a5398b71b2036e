#include "installation/installation.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include "cloud/cloud.h"
#include "cloud/transport.h"
#include "corvane/build_info.h"
#include "http/client.h"
#include "http/status.h"

namespace corvane::installation {

namespace {

std::string machine_arch() {
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.machine) : std::string("x86_64");
}

}  // namespace

std::string heartbeat_body(const std::string& installation_id) {
    FreeJson body = FreeJson::object();
    body["appVersion"] = build_info::k_version;
    body["arch"] = machine_arch();
    body["channel"] = "microsoft-store";
    body["installationId"] = installation_id;
    body["platform"] = "linux";
    return dump(body);
}

Result<void> report_store_installation() {
    // The service's client, redirects followed like every other request to the service; bounded
    // so a silent service cannot hold a worker thread for good.
    http::Client client = TRY(cloud::service_client(std::chrono::seconds(60)));
    std::string url = cloud::api_base_url() + "/api/desktop/installations/heartbeat";
    std::string id = TRY(load_or_create_id());
    http::Request request("POST", url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = heartbeat_body(id);
    auto response = client.send(std::move(request));
    if (!response) return Error("Corvane could not report this installation");
    int status = (*response)->status();
    if (status < 200 || status > 299)
        return Error("Corvane could not report this installation (" + http::status_text(status) + ")");
    return {};
}

bool program_removed(const std::filesystem::path& program) {
    // The link of a running program still reaches its file after the last name went: no links left.
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && st.st_nlink == 0;
}

}  // namespace corvane::installation
