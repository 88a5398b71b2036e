// Loading, validating and saving the model list against a real settings.json and a credential
// store in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "ai/model_settings.h"
#include "lib/fault.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::ai;

namespace {

// Builds one entry in the shape the save input takes. A key of nullopt leaves apiKey out
// altogether, while "" or blanks write a blank one, and the tests use both. An empty name turns
// into "Model " plus the id, so a blank-name case has to pass white space such as " \t ". No
// description is written; a test that needs one adds it to the returned object.
Json model(const std::string& id, const std::string& capability, const std::string& kind, const std::string& base,
           const std::string& model_name, std::optional<std::string> key = std::nullopt, std::string name = "") {
    Json m = Json::object();
    m["id"] = id;
    m["name"] = name.empty() ? "Model " + id : name;
    m["capability"] = capability;
    m["kind"] = kind;
    m["baseUrl"] = base;
    m["model"] = model_name;
    if (key) m["apiKey"] = *key;
    return m;
}

// An entry that passes the save rules by itself, so a case can put a second entry beside it and
// know which one is refused. The blank base stands for the provider's default address, which save
// fills in.
Json agent(std::optional<std::string> key = "sk-agent", std::string base = "") {
    return model("main", "agent", "openai", base, "gpt-4o", key);
}

// Joins a real settings.json in a temporary directory with a credential store that lives only in
// the fixture. The two are separate on purpose: a test can reopen the document and keep the keys,
// or plant a document or an item that save would not produce. googletest makes a new fixture for
// each test, so no list or key carries over.
class ModelSettingsTest : public ::testing::Test {
protected:
    // The variable is set before the store opens, and the last argument, 1, replaces the value the
    // previous test left in the process environment.
    void SetUp() override {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        reopen();
    }
    // A test that stops at a failed ASSERT skips the rest of its body, including its own
    // clear_faults call. Clearing here too keeps an injected fault from reaching the next test.
    void TearDown() override { fault::clear_faults(); }

    // Replaces the store with one opened from the same directory, much like a restart of the
    // program. The credentials member is not touched, so saved keys are still there afterwards.
    void reopen() { store.emplace(settings::SettingsStore::open(home.path()).value()); }

    // Writes the file behind the store's back, without the checks of save, so that tests can plant
    // lists save would refuse. The argument is pasted in unquoted and must itself be a complete
    // JSON value. The reopen makes load work on a store opened after the write.
    void write_document(const std::string& ai_models_json) {
        test::write_file(home / "settings.json", "{\"version\":1,\"aiModels\":" + ai_models_json + "}\n");
        reopen();
    }

    // Runs both steps of a save, reading the JSON and then validating and storing it. An error
    // from either comes back through the same Result, so callers compare error_text without
    // knowing which step refused.
    Result<ModelSettingsState> save(Json models) {
        Json input = {{"models", std::move(models)}};
        auto read = read_save_model_settings_input(input);
        if (!read) return read.release_error();
        return save_model_settings(*store, credentials, read.release_value());
    }

    std::vector<ModelConfig> load() { return load_model_configs(*store, credentials); }

    std::string key_of(const std::string& id) {
        auto lookup = credentials.get({platform::k_model_key_service, id});
        return lookup.status == platform::LookupStatus::Found ? std::string(lookup.secret.view()) : "<none>";
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the directory must outlast the store opened in it.
    test::TempDir home;
    // Optional because there is nothing to open until SetUp has run, and because reopen swaps the
    // store in place.
    std::optional<settings::SettingsStore> store;
    platform::MemoryCredentialStore credentials;
};

// Recognises the fallback list, a single cloud agent. The size test comes first since list[0] on
// an empty vector would be undefined behaviour.
bool is_default_list(const std::vector<ModelConfig>& list) {
    return list.size() == 1 && list[0].id == "agent" && list[0].name == "Agent model" &&
           list[0].provider.kind == "corvane-cloud" && list[0].capability == "agent";
}

// Makes a JSON array with distinct ids m0, m1 and so on. Only the first entry is an agent, so a
// list of 17 with valid kinds keeps the one-agent and unique-id rules and can fail on its length
// alone. A count of 0 gives "[]".
std::string many_models(int count, bool valid) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += ",";
        std::string cap = i == 0 ? "agent" : "text";
        // The raw strings end at )" and that quote belongs to the C++ literal, so the JSON quote
        // after the id has to open the next piece. For i = 2 the text starts
        // {"id":"m2","name":"M","capability":"text".
        out += R"({"id":"m)" + std::to_string(i) + R"(","name":"M","capability":")" + cap +
               R"(","kind":")" + (valid ? "openai" : "nope") + R"(","baseUrl":"","model":"x"})";
    }
    return out + "]";
}

}  // namespace

// Load reports no error for a bad list; it answers the default list as a whole. Usable entries are
// not picked out: in the "two agents" case the first entry is fine by itself and is still not
// returned.
TEST_F(ModelSettingsTest, UnusableStoredListsGiveTheDefaultList) {
    // Valid when alone, so the "two agents" case can fail only because of the second agent beside
    // it.
    const std::string agent_entry = R"({"id":"a","name":"A","capability":"agent","kind":"openai","baseUrl":"https://x.test","model":"m"})";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not an array", R"({"id":"a"})"},
        {"entry without kind", R"([{"id":"a","name":"A","capability":"agent","baseUrl":"","model":"m"}])"},
        {"wrong type", R"([{"id":"a","name":"A","capability":"agent","kind":"openai","baseUrl":5,"model":"m"}])"},
        {"empty", "[]"},
        {"seventeen", many_models(17, true)},
        {"two agents", "[" + agent_entry + "," + R"({"id":"b","name":"B","capability":"agent","kind":"openai","baseUrl":"","model":"m"})" + "]"},
        {"no agent", R"([{"id":"a","name":"A","capability":"text","kind":"openai","baseUrl":"","model":"m"}])"},
        {"id with blank", R"([{"id":"a b","name":"A","capability":"agent","kind":"openai","baseUrl":"","model":"m"}])"},
        {"id with dot", R"([{"id":"a.b","name":"A","capability":"agent","kind":"openai","baseUrl":"","model":"m"}])"},
        {"id too long", R"([{"id":")" + std::string(65, 'a') + R"(","name":"A","capability":"agent","kind":"openai","baseUrl":"","model":"m"}])"},
        {"blank name", R"([{"id":"a","name":" \u3000 ","capability":"agent","kind":"openai","baseUrl":"","model":"m"}])"},
        {"capability case", R"([{"id":"a","name":"A","capability":"Agent","kind":"openai","baseUrl":"","model":"m"}])"},
        {"unknown kind", R"([{"id":"a","name":"A","capability":"agent","kind":"ollama","baseUrl":"","model":"m"}])"},
    };
    for (const auto& [label, doc] : cases) {
        // The rows share their assertions, so the label is what tells a reader which one failed.
        SCOPED_TRACE(label);
        write_document(doc);
        EXPECT_TRUE(is_default_list(load()));
        auto state = model_settings_state(*store, credentials);
        // Has to be an ASSERT: the next lines index models[0], and an EXPECT would carry on with
        // an empty list.
        ASSERT_EQ(state.models.size(), 1u);
        EXPECT_EQ(state.models[0].provider_label, "Corvane Cloud");
        EXPECT_FALSE(state.models[0].has_api_key);
        // A cloud model has no key of its own, so its readiness follows the account. Comparing
        // with the state's own flag, not with a fixed value, lets the test hold whether or not an
        // account is connected.
        EXPECT_EQ(state.models[0].ready, state.cloud_authenticated);
    }
    // No aiModels key at all.
    test::write_file(home / "settings.json", "{\"version\":1}\n");
    // This document was written without write_document, which would have added an aiModels key, so
    // the reopen has to be done by hand.
    reopen();
    EXPECT_TRUE(is_default_list(load()));
    // A list that fails the load rules keeps its content in the document.
    write_document(many_models(17, true));
    (void)load();
    // A size of 17, not 1, shows that load did not write its default list back over what the user
    // had stored.
    EXPECT_EQ(store->get("aiModels")->size(), 17u);
}

// The first entry carries an unknown field and lacks description and apiKey; the unknown field is
// ignored and the missing ones read as empty. The credential store is empty here, so the key of
// the second entry can come only from the document.
TEST_F(ModelSettingsTest, LoadsAcceptedListsWithDefaults) {
    write_document(R"([{"id":"a","name":"A","capability":"agent","kind":"openai","baseUrl":"","model":"m","extra":true},
                       {"id":"t","name":"T","description":"notes","capability":"text","kind":"groq","baseUrl":"https://api.groq.com/openai/v1","model":"l","apiKey":"legacy"}])");
    auto list = load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].description, "");
    EXPECT_TRUE(list[0].provider.api_key.empty());
    EXPECT_EQ(list[1].provider.api_key.view(), "legacy");
    auto state = model_settings_state(*store, credentials);
    EXPECT_FALSE(state.models[0].ready);  // empty base URL and no key
    // One usable model is not enough: the second entry is ready, but the agent is not, so the
    // state as a whole is not.
    EXPECT_FALSE(state.ready);
    EXPECT_TRUE(state.models[1].has_api_key);
    EXPECT_TRUE(state.models[1].ready);
    // Comparing the whole text also pins the order of the fields and shows that the answer says
    // only whether a key exists, not what it is.
    EXPECT_EQ(dump(to_json(state.models[1])),
              R"({"id":"t","name":"T","description":"notes","capability":"text","kind":"groq","providerLabel":"Groq","baseUrl":"https://api.groq.com/openai/v1","model":"l","hasApiKey":true,"ready":true})");
}

// Save returns the text of the first rule broken. Most rows break a single rule, and the few that
// break several pin the order in which the rules are checked, so moving a check can fail a row
// about another one.
TEST_F(ModelSettingsTest, SaveRefusalsAnswerTheirTexts) {
    const std::string long_key(2001, 'k');
    // 81 characters but 82 bytes, since é takes two bytes in UTF-8. The 80 x's without it are
    // accepted as a name in the normalising test.
    const std::string name81 = std::string(80, 'x') + "é";
    struct Case {
        const char* label;
        Json models;
        const char* message;
    };
    // These entries also have a bad id, capability and kind, and share one id. Getting the count
    // message for them shows that the length of the list is checked before its entries are looked
    // at.
    Json seventeen_invalid = Json::array();
    for (int i = 0; i < 17; ++i) seventeen_invalid.push_back(model("bad id", "x", "nope", "", ""));
    // White space counts as nothing: a base of " " is missing, and so is a key of " \n ". Names
    // are trimmed before they are quoted, so " Named " appears as "Named". A bare "?" is refused
    // even with nothing after it, and a private network address does not count as loopback. In
    // "two agents, second invalid" the blank model name is reported and not the second agent, so
    // entries are checked one by one before the agents are counted.
    const std::vector<Case> cases = {
        {"none", Json::array(), "Configure between 1 and 16 models"},
        {"seventeen, checked first", seventeen_invalid, "Configure between 1 and 16 models"},
        {"id with blank", Json::array({model("a b", "agent", "openai", "", "m", "k")}),
         "Model identifiers may contain letters, numbers, dashes, and underscores"},
        {"id of 65", Json::array({model(std::string(65, 'a'), "agent", "openai", "", "m", "k")}),
         "Model identifiers may contain letters, numbers, dashes, and underscores"},
        {"duplicate id", Json::array({agent(), model("main", "text", "openai", "", "m", "k")}),
         "Each configured model must have a unique identifier"},
        {"cloud image id beside a cloud agent",
         Json::array({model("agent", "agent", "corvane-cloud", "", ""), model("corvane_cloud_image", "text", "openai", "", "m", "k")}),
         "Each configured model must have a unique identifier"},
        {"blank name", Json::array({model("a", "agent", "openai", "", "m", "k", " \t ")}),
         "Each model needs a name of at most 80 characters"},
        {"name of 81", Json::array({model("a", "agent", "openai", "", "m", "k", name81)}),
         "Each model needs a name of at most 80 characters"},
        {"capability", Json::array({model("a", "Agent", "openai", "", "m", "k")}), "Choose Agent, text, or image for every model"},
        {"kind", Json::array({model("a", "agent", "OpenAI", "", "m", "k")}), "Choose a supported AI provider"},
        {"cloud text", Json::array({agent(), model("c", "text", "corvane-cloud", "", "")}),
         "Corvane Cloud can currently be used as the Agent model"},
        {"openai image", Json::array({agent(), model("i", "image", "openai", "", "m", "k")}),
         "Image models currently require OpenRouter or a compatible custom endpoint"},
        {"custom without base", Json::array({model("a", "agent", "custom-openai", " ", "m", "k")}), "Enter the provider API base URL"},
        {"private network http", Json::array({model("a", "agent", "custom-openai", "http://192.168.1.5/v1", "m", "k")}),
         "Use HTTPS, or HTTP only for a loopback provider"},
        {"user name", Json::array({model("a", "agent", "custom-openai", "https://u@x.test/v1", "m", "k")}),
         "The AI API base URL cannot contain credentials or a query string"},
        {"question mark", Json::array({model("a", "agent", "custom-openai", "https://x.test/v1?", "m", "k")}),
         "The AI API base URL cannot contain credentials or a query string"},
        {"invalid url", Json::array({model("a", "agent", "custom-openai", "x.test/v1", "m", "k")}), "Enter a valid AI API base URL"},
        {"blank model", Json::array({model("a", "agent", "openai", "", "  ", "k")}), "Enter a model name of at most 200 characters"},
        {"model of 201", Json::array({model("a", "agent", "openai", "", std::string(201, 'm'), "k")}),
         "Enter a model name of at most 200 characters"},
        {"key too long", Json::array({model("a", "agent", "openai", "", "m", long_key)}), "The API key is too long"},
        {"no key", Json::array({model("a", "agent", "openai", "", "m", std::nullopt, " Named ")}), "Enter an API key for Named"},
        {"blank key", Json::array({model("a", "agent", "openai", "", "m", " \n ", "Named")}), "Enter an API key for Named"},
        {"two agents", Json::array({agent(), model("b", "agent", "openai", "", "m", "k")}), "Configure exactly one Agent model"},
        {"two agents, second invalid", Json::array({agent(), model("b", "agent", "openai", "", "", "k")}),
         "Enter a model name of at most 200 characters"},
        {"no agent", Json::array({model("t", "text", "openai", "", "m", "k")}), "Configure exactly one Agent model"},
    };
    // Built apart from the table because model() writes no description. 501 is one more than the
    // 500 characters the message allows.
    Json description = agent();
    description["description"] = std::string(501, 'd');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = save(c.models);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), c.message);
    }
    EXPECT_EQ(save(Json::array({description})).error_text(), "Model usage notes must be at most 500 characters");
    // Nothing was stored by any refused save.
    EXPECT_FALSE(store->get("aiModels").has_value());
    // Several rows start with a valid agent that has a key, followed by an entry that is refused.
    // A count of 0 shows that the whole list is validated before the first key is stored.
    EXPECT_EQ(credentials.size(), 0u);
}

// Follows one list through save and back through load: texts are trimmed, addresses brought to one
// form, blank bases replaced by the provider's default, and keys split off into the credential
// store.
TEST_F(ModelSettingsTest, SaveNormalisesAndKeepsKeysOutOfTheDocument) {
    // Takes the name to its limit of exactly 80 characters and puts blanks or a newline around
    // model, key and notes, which have to be gone after the save.
    Json described = model("main", "agent", "openai", "", "  gpt-4o ", "  sk-agent-key\n", std::string(80, 'x'));
    described["description"] = "  notes  ";
    Json list = Json::array({
        described,
        model("local", "text", "custom-openai", "http://localhost:8080/v1/", "llama", "sk-local"),
        model("six", "text", "custom-openai", "http://[::1]:9000/v1#frag", "m", "sk-six"),
        model("IMG", "image", "openrouter", "", "img", "sk-img"),
        model("img", "text", "mistral", "", "mis", "sk-mis"),  // ids differing in case are different ids
        model(std::string(64, 'z'), "text", "deepseek", "", "ds", "sk-ds"),
    });
    auto state = save(list);
    ASSERT_TRUE(state.ok()) << state.error_text();
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 6u);
    EXPECT_EQ(loaded[0].name, std::string(80, 'x'));
    EXPECT_EQ(loaded[0].description, "notes");
    EXPECT_EQ(loaded[0].provider.base_url, "https://api.openai.com/v1");
    EXPECT_EQ(loaded[0].provider.model, "gpt-4o");
    // Load joins the two places again: the document holds an empty apiKey for this entry, so the
    // key seen here was fetched from the credential store.
    EXPECT_EQ(loaded[0].provider.api_key.view(), "sk-agent-key");
    EXPECT_EQ(loaded[1].provider.base_url, "http://localhost:8080/v1");
    EXPECT_EQ(loaded[2].provider.base_url, "http://[::1]:9000/v1");
    EXPECT_EQ(loaded[3].provider.base_url, "https://openrouter.ai/api/v1");
    EXPECT_EQ(key_of("main"), "sk-agent-key");
    EXPECT_TRUE(state->ready);
    for (const auto& m : state->models) EXPECT_TRUE(m.has_api_key && m.ready) << m.id;

    // Read from disk and not through the store, so the check covers the bytes that were really
    // written.
    std::string document = test::read_file(home / "settings.json");
    std::string answer = dump(to_json(state.value()));
    for (const char* secret : {"sk-agent-key", "sk-local", "sk-six", "sk-img", "sk-mis", "sk-ds"}) {
        EXPECT_EQ(document.find(secret), std::string::npos) << secret;
        EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
    }
    // The field stays in the document with an empty value. The blank after the colon is part of
    // the searched text, so this line depends on the file being written with that spacing, unlike
    // the compact text of dump.
    EXPECT_NE(document.find("\"apiKey\": \"\""), std::string::npos);
}

TEST_F(ModelSettingsTest, CloudAgentIsStoredWithoutProviderFields) {
    auto state = save(Json::array({model("agent", "agent", "corvane-cloud", "https://x.test", "m", "sk-ignored"),
                                   model("corvane_cloud_image", "text", "openai", "", "m", "k") /* no cloud? */}));
    // With a cloud agent the reserved id is refused ...
    EXPECT_EQ(state.error_text(), "Each configured model must have a unique identifier");
    // ... without one it is an ordinary id.
    ASSERT_TRUE(save(Json::array({agent(), model("corvane_cloud_image", "text", "openai", "", "m", "k")})).ok());

    // The list saved just before held main and corvane_cloud_image, both with keys. Neither is in
    // this one, which is what sets up the deletions checked below.
    auto cloud = save(Json::array({model("agent", "agent", "corvane-cloud", "https://x.test", "m", "sk-ignored")}));
    ASSERT_TRUE(cloud.ok()) << cloud.error_text();
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    // The address, model and key passed in for the cloud agent are dropped without an error, since
    // a cloud agent is not configured by hand.
    EXPECT_EQ(loaded[0].provider.base_url, "");
    EXPECT_EQ(loaded[0].provider.model, "");
    EXPECT_TRUE(loaded[0].provider.api_key.empty());
    EXPECT_FALSE(cloud->models[0].has_api_key);
    // The items of the models that are gone were deleted.
    EXPECT_EQ(key_of("main"), "<none>");
    EXPECT_EQ(key_of("corvane_cloud_image"), "<none>");
    // Not a deletion like the two before it: the key given for the cloud agent never became an
    // item.
    EXPECT_EQ(key_of("agent"), "<none>");
}

// A save without a key looks for the one already stored under that id and keeps it only if kind
// and base URL both still match. Otherwise a key entered for one provider could be sent to another
// address.
TEST_F(ModelSettingsTest, BlankKeyKeepsTheStoredKeyOnlyForTheSameProvider) {
    ASSERT_TRUE(save(Json::array({agent("sk-1"), model("t", "text", "groq", "", "l", "sk-t")})).ok());
    // Renamed, moved in the list, key left out or null: kept.
    Json renamed = agent(std::nullopt);
    renamed["name"] = "Renamed";
    // The first save left the base blank and got Groq's default. This one spells the default out
    // with a trailing slash. The two count as the same provider because addresses are compared
    // after they have been normalised.
    Json text_null = model("t", "text", "groq", "https://api.groq.com/openai/v1/", "l");
    // An explicit null and the field left out, as in renamed, both mean that no new key was given.
    text_null["apiKey"] = nullptr;
    auto kept = save(Json::array({text_null, renamed}));
    ASSERT_TRUE(kept.ok()) << kept.error_text();
    EXPECT_EQ(key_of("main"), "sk-1");
    EXPECT_EQ(key_of("t"), "sk-t");
    // Main was first in the earlier list and is now second, so the order of the input is the order
    // stored, and keys are matched by id and not by position.
    EXPECT_EQ(load()[1].name, "Renamed");

    // Another base URL, or another kind with the same default host: the key is asked for again.
    EXPECT_EQ(save(Json::array({model("main", "agent", "openai", "https://proxy.test/v1", "gpt-4o", std::nullopt, "Main")}))
                  .error_text(),
              "Enter an API key for Main");
    // Here the address is the one the stored key belongs to and only the kind differs, which is
    // enough to ask again. The key is an empty string this time, where the call before left it
    // out.
    EXPECT_EQ(save(Json::array({model("main", "agent", "mistral", "https://api.openai.com/v1", "gpt-4o", "", "Main")}))
                  .error_text(),
              "Enter an API key for Main");
    // The refused saves changed nothing.
    EXPECT_EQ(key_of("main"), "sk-1");

    // A new key for a new host replaces the item with the new attributes.
    ASSERT_TRUE(save(Json::array({agent("sk-2", "https://proxy.test/v1")})).ok());
    // Fetched directly because key_of gives only the secret, and the attributes matter here.
    auto lookup = credentials.get({platform::k_model_key_service, "main"});
    EXPECT_EQ(lookup.secret.view(), "sk-2");
    // Load compares these attributes with the entry. Had they kept the old address, the new key
    // would be stored but not used.
    EXPECT_EQ(lookup.attributes.at("baseUrl"), "https://proxy.test/v1");
    EXPECT_EQ(lookup.attributes.at("kind"), "openai");
    // The list just saved no longer names t, so its item went too.
    EXPECT_EQ(key_of("t"), "<none>");
}

// Puts an item straight into the credential store to get a mismatch between item and document. The
// entry in the document has no key of its own, so what load returns depends on the item alone.
TEST_F(ModelSettingsTest, AnItemForAnotherProviderIsNeverUsed) {
    write_document(R"([{"id":"main","name":"M","capability":"agent","kind":"openai","baseUrl":"https://api.openai.com/v1","model":"m"}])");
    ASSERT_TRUE(credentials
                    .put({platform::k_model_key_service, "main"}, SecretBytes("sk-other"),
                         {{"kind", "openai"}, {"baseUrl", "https://evil.test/v1"}})
                    .ok());
    // The kind agrees and only the address differs. One difference is enough, and the result is an
    // empty key, not an error.
    EXPECT_TRUE(load()[0].provider.api_key.empty());
    ASSERT_TRUE(credentials
                    .put({platform::k_model_key_service, "main"}, SecretBytes("sk-right"),
                         {{"kind", "openai"}, {"baseUrl", "https://api.openai.com/v1"}})
                    .ok());
    // Same id and same document, now with matching attributes. This shows that the empty key above
    // came from the address and not from a lookup that never works.
    EXPECT_EQ(load()[0].provider.api_key.view(), "sk-right");
}

// A key found in the document works at once and stays there until a save. That save needs no key
// in its input: it takes the old one over, stores it as an item and writes the document without
// it.
TEST_F(ModelSettingsTest, KeysLeftInTheDocumentMoveToTheStoreAtTheNextSave) {
    write_document(R"([{"id":"main","name":"M","capability":"agent","kind":"openai","baseUrl":"https://api.openai.com/v1","model":"m","apiKey":"sk-legacy"}])");
    EXPECT_TRUE(model_settings_state(*store, credentials).models[0].has_api_key);
    // The blank base becomes OpenAI's default, the same address the planted entry has. With
    // another address the old key would not count as this provider's and the save would ask for
    // one.
    ASSERT_TRUE(save(Json::array({model("main", "agent", "openai", "", "m")})).ok());
    EXPECT_EQ(key_of("main"), "sk-legacy");
    EXPECT_EQ(test::read_file(home / "settings.json").find("sk-legacy"), std::string::npos);
    reopen();
    // The document no longer holds the key, so after the reopen it can come only from the
    // credential store.
    EXPECT_EQ(load()[0].provider.api_key.view(), "sk-legacy");
}

TEST_F(ModelSettingsTest, FailedLookupsLoadAsNoItem) {
    ASSERT_TRUE(save(Json::array({agent("sk-1")})).ok());
    // Switched on after the save, so an item does exist and the empty key below is caused by the
    // failing lookup.
    credentials.fail_lookups("The Secret Service of the desktop is unavailable: no bus");
    auto list = load();
    ASSERT_EQ(list.size(), 1u);
    // The default list would have the id "agent". Seeing "main" shows that a failed lookup costs
    // the key but not the configured list.
    EXPECT_EQ(list[0].id, "main");
    EXPECT_TRUE(list[0].provider.api_key.empty());
    EXPECT_FALSE(model_settings_state(*store, credentials).ready);
}

// A save touches two places, and this test fails the first kind of write, the key. The error text
// reaches the caller unchanged, and neither the file nor the earlier key may differ afterwards.
TEST_F(ModelSettingsTest, FailedItemWriteStoresNothing) {
    ASSERT_TRUE(save(Json::array({agent("sk-1")})).ok());
    const std::string before = test::read_file(home / "settings.json");
    credentials.fail_puts("The Secret Service of the desktop is unavailable: refused");
    auto result = save(Json::array({agent("sk-2", "https://proxy.test/v1")}));
    EXPECT_EQ(result.error_text(), "The Secret Service of the desktop is unavailable: refused");
    credentials.fail_puts("");
    EXPECT_EQ(test::read_file(home / "settings.json"), before);
    // If the item had taken on the proxy address, its attributes would no longer match the old
    // document and this key would be empty.
    EXPECT_EQ(load()[0].provider.api_key.view(), "sk-1");
}

// The other half of the two-place save: here the document cannot be replaced. The new list would
// change main's item and drop t's, but the old document still names both, so both must remain
// usable.
TEST_F(ModelSettingsTest, FailedDocumentWriteLosesNoKey) {
    ASSERT_TRUE(save(Json::array({agent("sk-1"), model("t", "text", "groq", "", "l", "sk-t")})).ok());
    // Makes the step that puts the new file in place fail with EIO, which is 5 on Linux and
    // appears as "(os error 5)" in the text.
    fault::set_fault("temp_file.replace", EIO);
    auto result = save(Json::array({agent("sk-2", "https://proxy.test/v1")}));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error_text().find("(os error 5)"), std::string::npos) << result.error_text();
    fault::clear_faults();
    // The document on disk still holds the old list, and its keys are still usable.
    reopen();
    auto list = load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].provider.base_url, "https://api.openai.com/v1");
    // The failed save brought another key and another address for this same id. Load returns a key
    // only when the item's attributes fit the entry, so this checks the old key together with its
    // old address.
    EXPECT_EQ(list[0].provider.api_key.view(), "sk-1");
    EXPECT_EQ(list[1].provider.api_key.view(), "sk-t");
}

// Needs no fixture, as reading the input touches neither document nor keys. A record may come as
// an object with named fields or as an array with the fields in order, and the two report missing
// parts differently.
TEST(SaveModelInputReading, ErrorsNameTheRecord) {
    struct Case {
        const char* input;
        const char* reason;  // nullptr: reads
    };
    // The array order is id, name, description, capability, kind, baseUrl, model, apiKey.
    // Description and apiKey may be missing, so the length in the error is the position of the
    // first required field not found: ["a","n"] gives 3, since position 2 is the optional
    // description and 3 is capability. Nine elements are refused as too many, while an unknown
    // field in an object, "x" in the last row, is ignored.
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct SaveModelSettingsInput"},
        {R"({})", "missing field `models`"},
        {R"({"models":{}})", "invalid type: map, expected a sequence"},
        {R"({"models":[5]})", "invalid type: integer `5`, expected struct SaveModelInput"},
        {R"({"models":[{"id":"a"}]})", "missing field `name`"},
        {R"({"models":[{"id":"a","name":"n","capability":"agent","kind":"openai","baseUrl":"","model":"m","apiKey":7}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"models":[["a","n"]]})", "invalid length 3, expected struct SaveModelInput with 8 elements"},
        {R"({"models":[["a","n","","agent","openai",""]]})", "invalid length 6, expected struct SaveModelInput with 8 elements"},
        {R"({"models":[["a","n","","agent","openai","","m",null,1]]})", "invalid length 9, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct SaveModelSettingsInput with 1 element"},
        {R"({"models":[["a","n","","agent","openai","","m"]]})", nullptr},
        {R"([[["a","n","","agent","openai","","m","k"]]])", nullptr},
        {R"({"models":[{"id":"a","name":"n","capability":"agent","kind":"openai","baseUrl":"","model":"m","apiKey":null,"x":1}]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Json value = Json::parse(c.input);
        auto read = read_save_model_settings_input(value);
        if (c.reason) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error_text(), c.reason);
        } else {
            ASSERT_TRUE(read.ok()) << read.error_text();
            EXPECT_EQ(read->models.at(0).id, "a");
        }
    }
}
