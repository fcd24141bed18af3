#include "client_api/src/server_information.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <vector>

namespace plovan::server_query {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// One object or array being written, and the position of its next element.
struct OpenContainer {
    const rapidjson::Value* container;
    rapidjson::SizeType next;
};

// Starts writing one value; an object or array is opened and left on `open`
// for the loop in write_compact to fill.
void start_value(const rapidjson::Value& value, Writer& writer, std::vector<OpenContainer>& open) {
    switch (value.GetType()) {
        case rapidjson::kNullType: writer.Null(); break;
        case rapidjson::kFalseType: writer.Bool(false); break;
        case rapidjson::kTrueType: writer.Bool(true); break;
        case rapidjson::kStringType:
            writer.String(value.GetString(), value.GetStringLength());
            break;
        case rapidjson::kNumberType:
            // The same choice of form as Value::Accept makes.
            if (value.IsDouble()) {
                writer.Double(value.GetDouble());
            } else if (value.IsInt()) {
                writer.Int(value.GetInt());
            } else if (value.IsUint()) {
                writer.Uint(value.GetUint());
            } else if (value.IsInt64()) {
                writer.Int64(value.GetInt64());
            } else {
                writer.Uint64(value.GetUint64());
            }
            break;
        case rapidjson::kObjectType:
            writer.StartObject();
            open.push_back({&value, 0});
            break;
        case rapidjson::kArrayType:
            writer.StartArray();
            open.push_back({&value, 0});
            break;
    }
}

// What Value::Accept with a Writer gives, with an explicit stack in place of
// recursion: the nesting depth of a server's reply is not ours to choose.
std::string write_compact(const rapidjson::Value& root) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    std::vector<OpenContainer> open;
    start_value(root, writer, open);
    while (!open.empty()) {
        const rapidjson::Value& container = *open.back().container;
        const rapidjson::SizeType next = open.back().next++;
        if (container.IsObject()) {
            if (next == container.MemberCount()) {
                writer.EndObject(container.MemberCount());
                open.pop_back();
                continue;
            }
            const auto& member = container.MemberBegin()[next];
            writer.Key(member.name.GetString(), member.name.GetStringLength());
            start_value(member.value, writer, open);
        } else {
            if (next == container.Size()) {
                writer.EndArray(container.Size());
                open.pop_back();
                continue;
            }
            start_value(container[next], writer, open);
        }
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string extract_server_information(const std::string& state_json) {
    static const char* const member_name = "ServerInformation";
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(state_json.c_str(), state_json.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(member_name)) {
        throw std::runtime_error("ServerInformation field not found in internal state json.");
    }
    return write_compact(document[member_name]);
}

}  // namespace plovan::server_query
