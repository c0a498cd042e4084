/*
 * Writes client messages and the mutations inside them as JSON text, appending to one string
 * without building a document first. A visitor picks the branch for the alternative held, and the
 * branch opens a RecordWriter whose constructor writes the tag member and whose destructor writes
 * the closing brace. Member order is therefore call order, with the tag in front.
 * ClientMessage::to_json passes the same string on to SpaceMutation::append_json, so the nested
 * record lands inside the outer object while that is still open.
 */
#include <space_protocol/client_messages.hpp>

namespace space_protocol::messages {
namespace {

// Builds one record's text: the opening brace and tag, then members in the order they are added.
class RecordWriter {
public:
    // The tag is always the first member, which is why key() can put a comma in front without
    // checking. `tag_key` is copied unescaped and must need no escaping.
    RecordWriter(std::string& out, std::string_view tag_key, std::string_view tag) : out_(out) {
        out_ += "{\"";
        out_ += tag_key;
        out_ += "\":";
        append_json_string(out_, tag);
    }
    // The brace is written at scope exit, so the text is incomplete for as long as the writer
    // lives.
    ~RecordWriter() { out_ += '}'; }

    // Returns the output string just after the colon: the caller must append exactly one JSON
    // value before asking for the next key. `k` is not escaped either.
    std::string& key(std::string_view k) {
        out_ += ",\"";
        out_ += k;
        out_ += "\":";
        return out_;
    }
    void string(std::string_view k, std::string_view v) { append_json_string(key(k), v); }
    void unsigned_(std::string_view k, std::uint64_t v) { append_json_unsigned(key(k), v); }
    void floating(std::string_view k, double v) { append_json_float(key(k), v); }
    void value(std::string_view k, const Json& v) { append_json(key(k), v); }

private:
    std::string& out_;
};

void append_condition(std::string& out, const SpaceCondition& c) {
    out += "{\"dim\":";
    append_json_string(out, c.dim);
    if (c.eq) {
        out += ",\"eq\":";
        append_json(out, *c.eq);
    }
    // A present flag is written in both states, so false and absent stay distinct on the wire.
    if (c.is_absent) out += *c.is_absent ? ",\"isAbsent\":true" : ",\"isAbsent\":false";
    out += '}';
}

// The optional guards of a patch or delete: "if" and then "ifVersion", each only when present.
void write_guards(RecordWriter& w, const std::optional<std::vector<SpaceCondition>>& conditions,
                  const std::optional<std::uint64_t>& if_version) {
    // An empty list that is present still gives `"if":[]`; only an absent one leaves the key out.
    if (conditions) {
        std::string& out = w.key("if");
        out += '[';
        for (std::size_t k = 0; k < conditions->size(); ++k) {
            if (k) out += ',';
            append_condition(out, (*conditions)[k]);
        }
        out += ']';
    }
    if (if_version) w.unsigned_("ifVersion", *if_version);
}

void write_ids(RecordWriter& w, const std::string& command_id, const std::string& entity_id) {
    w.string("commandId", command_id);
    w.string("entityId", entity_id);
}

} // namespace

void SpaceMutation::append_json(std::string& out) const {
    using M = SpaceMutation;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Create>) {
                RecordWriter w(out, "op", "create");
                write_ids(w, m.command_id, m.entity_id);
                w.value("dimensions", m.dimensions);
            } else if constexpr (std::is_same_v<T, M::Patch>) {
                RecordWriter w(out, "op", "patch");
                write_ids(w, m.command_id, m.entity_id);
                if (m.set) w.value("set", *m.set);
                // As with the guards, presence decides and not size: an empty list is written as
                // `"unset":[]`.
                if (m.unset) {
                    std::string& o = w.key("unset");
                    o += '[';
                    for (std::size_t k = 0; k < m.unset->size(); ++k) {
                        if (k) o += ',';
                        append_json_string(o, (*m.unset)[k]);
                    }
                    o += ']';
                }
                write_guards(w, m.conditions, m.if_version);
            } else if constexpr (std::is_same_v<T, M::Delete>) {
                RecordWriter w(out, "op", "delete");
                write_ids(w, m.command_id, m.entity_id);
                write_guards(w, m.conditions, m.if_version);
            } else if constexpr (std::is_same_v<T, M::Duplicate>) {
                RecordWriter w(out, "op", "duplicate");
                write_ids(w, m.command_id, m.entity_id);
                w.string("newEntityId", m.new_entity_id);
            } else if constexpr (std::is_same_v<T, M::Claim>) {
                RecordWriter w(out, "op", "claim");
                write_ids(w, m.command_id, m.entity_id);
            } else {
                // This branch takes whatever alternative is not named above. A new one that also
                // has both ids would compile and go out as a release, so give it a branch of its
                // own.
                RecordWriter w(out, "op", "release");
                write_ids(w, m.command_id, m.entity_id);
            }
        },
        value);
}

// Each branch's writer is destroyed before the visit returns, so the outer brace is already in
// `out` when it is handed back. No return here produces the error alternative.
std::expected<std::string, std::string> ClientMessage::to_json() const {
    using C = ClientMessage;
    std::string out;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, C::SpaceJoin>) {
                RecordWriter w(out, "type", "space_join");
                w.string("name", m.name);
                if (m.session_id) w.string("sessionId", *m.session_id);
                w.string("templateId", m.template_id);
                w.unsigned_("schemaVersion", m.schema_version);
            } else if constexpr (std::is_same_v<T, C::SpacePing>) {
                RecordWriter w(out, "type", "space_ping");
                w.unsigned_("id", m.id);
            } else if constexpr (std::is_same_v<T, C::SpaceQuery>) {
                RecordWriter w(out, "type", "space_query");
                w.string("requestId", m.request_id);
                append_filter(w.key("filter"), m.filter);
                if (m.limit) w.unsigned_("limit", *m.limit);
            } else if constexpr (std::is_same_v<T, C::SpaceSubscribe>) {
                RecordWriter w(out, "type", "space_subscribe");
                w.string("subscriptionId", m.subscription_id);
                append_filter(w.key("filter"), m.filter);
            } else if constexpr (std::is_same_v<T, C::SpaceUnsubscribe>) {
                RecordWriter w(out, "type", "space_unsubscribe");
                w.string("subscriptionId", m.subscription_id);
            } else if constexpr (std::is_same_v<T, C::SpaceMutate>) {
                RecordWriter w(out, "type", "space_mutate");
                // The inner writer works on the same string and closes first, as in
                // `{"type":"space_mutate","mutation":{"op":"claim","commandId":"a","entityId":"b"}}`.
                m.mutation.append_json(w.key("mutation"));
            } else if constexpr (std::is_same_v<T, C::SpaceImportUrl>) {
                RecordWriter w(out, "type", "space_import_url");
                write_ids(w, m.command_id, m.entity_id);
                w.string("url", m.url);
                std::string& o = w.key("position");
                o += '[';
                // The position is an array of exactly three numbers, with a comma before the
                // second and third.
                for (std::size_t k = 0; k < 3; ++k) {
                    if (k) o += ',';
                    append_json_float(o, m.position[k]);
                }
                o += ']';
                w.floating("yaw", m.yaw);
                if (m.pitch) w.floating("pitch", *m.pitch);
            } else if constexpr (std::is_same_v<T, C::SpaceSetAvatar>) {
                RecordWriter w(out, "type", "space_set_avatar");
                w.string("commandId", m.command_id);
                // The one optional member written as null when absent.
                if (m.cid) {
                    w.string("cid", *m.cid);
                } else {
                    // key() has already written the name and colon, so the bare word completes the
                    // member.
                    w.key("cid") += "null";
                }
            } else {
                // Like the release branch above, this is the fallback for any alternative not
                // named.
                RecordWriter w(out, "type", "file_request");
                write_ids(w, m.command_id, m.entity_id);
            }
        },
        value);
    return out;
}

} // namespace space_protocol::messages
