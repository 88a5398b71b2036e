/*
 * Keeps commands in the order they were added; for a repeated name, find returns the first.
 */
#include "command/command_table.h"

namespace corvane {

void CommandTable::add(std::string name, Lane lane, Handler handler) {
    m_commands.push_back(CommandSpec{std::move(name), lane, std::move(handler)});
}

void CommandTable::add_text(std::string name, Lane lane, TextHandler handler) {
    m_commands.push_back(CommandSpec{std::move(name), lane, nullptr, std::move(handler)});
}

// The pointer refers into the vector, so a later add can invalidate it.
const CommandSpec* CommandTable::find(const std::string& name) const {
    for (const auto& c : m_commands)
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& c : m_commands) out.push_back(c.name);
    return out;
}

}  // namespace corvane
