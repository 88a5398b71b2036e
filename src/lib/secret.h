#pragma once
// Secret bytes (API keys, tokens, the undo key) that are wiped from memory when dropped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace corvane {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view text) : m_bytes(text.begin(), text.end()) {}
    SecretBytes(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}
    SecretBytes(const SecretBytes& other) : m_bytes(other.m_bytes) {}
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe();
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
            other.m_bytes.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
    bool operator==(const SecretBytes& other) const { return m_bytes == other.m_bytes; }

    void wipe() {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

private:
    std::vector<uint8_t> m_bytes;
};

// Wipes a std::string that held a secret.
inline void wipe_string(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Wipes every text of a JSON value that may hold secrets (object keys stay), walking it without
// recursion.
template <class JsonValue>
void wipe_texts(JsonValue& value) {
    std::vector<JsonValue*> pending{&value};
    while (!pending.empty()) {
        JsonValue* item = pending.back();
        pending.pop_back();
        if (item->is_string()) {
            wipe_string(item->template get_ref<std::string&>());
        } else if (item->is_structured()) {
            for (auto& child : *item) pending.push_back(&child);
        }
    }
}

}  // namespace corvane
