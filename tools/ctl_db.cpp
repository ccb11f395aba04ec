/* Finds the servers that hold a fleet's data: one, the master that Sentinels name, or the masters of a cluster.
   The difficulty is that the address in hand is seldom that of the data. Sentinels only know who the master is now; any
   node of a cluster knows which slots are whose, but answers for its own alone; the agent's own database may be an
   outbox, which holds what is on its way and nothing else. */
#include "ctl_db.h"

#include "cfg.h"
#include "strops.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace
{

constexpr timeval WAIT = {2, 0};
constexpr size_t CLUSTER_SLOTS = 16384;

struct place {
    std::string host;
    int port = 0;
    [[nodiscard]] std::string name() const { return host + ":" + std::to_string(port); }
};

/* What KOV_FLEET says. */
struct fleet_url {
    std::string scheme;
    std::string user;
    std::string password;
    std::string master; /* of Sentinels: the name of the set that they watch */
    std::vector<place> places;
};

/* Escapes ("%40") are the bytes that they stand for; a percent sign that begins none stays. */
std::string unescaped(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = 0;
        const bool is_escape = text[i] == '%' && i + 2 < text.size() &&
                               std::from_chars(&text[i + 1], &text[i + 1] + 2, byte, 16).ptr == &text[i + 1] + 2;
        out += is_escape ? static_cast<char>(byte) : text[i];
        i += is_escape ? 2 : 0;
    }
    return out;
}

place parse_place(const std::string& text)
{
    constexpr int REDIS_PORT = 6379;
    const auto parts = host_port_of(text);
    if (!parts || text.back() == ']') /* an IPv6 address alone */
        return {text, REDIS_PORT};
    return {parts->host, parse_num<int>(parts->port).value_or(0)};
}

/* "scheme://user:password@host:port,host:port/master": all but the scheme and one place may be missing. */
fleet_url parse_url(const std::string& text)
{
    fleet_url url;
    const size_t colon = text.find("://");
    url.scheme = text.substr(0, colon);
    if (colon == std::string::npos || (url.scheme != "redis" && url.scheme != "sentinel" && url.scheme != "cluster"))
        fail(STATUS_USAGE, "KOV_FLEET: redis://, sentinel:// or cluster:// is what kovctl can follow");
    std::string rest = text.substr(colon + 3);
    /* The last "@" and the first colon, which may stand without a user before it: a password may hold both. */
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string who = rest.substr(0, at);
        const size_t mark = who.find(':');
        url.user = mark == std::string::npos ? "" : unescaped(who.substr(0, mark));
        url.password = unescaped(mark == std::string::npos ? who : who.substr(mark + 1));
        rest = rest.substr(at + 1);
    }
    const size_t slash = std::min(rest.find('/'), rest.size());
    url.master = slash < rest.size() ? rest.substr(slash + 1) : "";
    rest.resize(slash);
    for (size_t from = 0; from <= rest.size();) {
        const size_t comma = std::min(rest.find(',', from), rest.size());
        url.places.push_back(parse_place(rest.substr(from, comma - from)));
        from = comma + 1;
    }
    return url;
}

fleet_url url_of_configuration()
{
    if (g_cfg.lbdb.port <= 0)
        fail_without("lbdb", "name the database in KOV_FLEET (redis://HOST:PORT)");
    fleet_url url;
    url.scheme = "redis";
    url.places.push_back({g_cfg.lbdb.host, g_cfg.lbdb.port});
    return url;
}

redis_ptr log_in(const place& to, const fleet_url& url)
{
    redis_ptr redis = connect_redis(to.host, to.port, WAIT);
    if (!redis)
        return nullptr;
    if (!url.user.empty() && !url.password.empty())
        (void)ask_redis(redis.get(), "AUTH %s %s", url.user.c_str(), url.password.c_str());
    else if (!url.password.empty())
        (void)ask_redis(redis.get(), "AUTH %s", url.password.c_str());
    return redis;
}

place ask_sentinels(const fleet_url& url)
{
    for (const place& sentinel : url.places) {
        /* Without the user of the data: Sentinels have their own, if any. */
        const redis_ptr redis = connect_redis(sentinel.host, sentinel.port, WAIT);
        if (!redis)
            continue;
        const reply_ptr reply = ask_redis(redis.get(), "SENTINEL get-master-addr-by-name %s", url.master.c_str());
        if (count_of(reply.get()) == 2)
            return {text_of(element_of(reply.get(), 0)),
                    parse_num<int>(text_of(element_of(reply.get(), 1))).value_or(0)};
    }
    fail(STATUS_UNREGISTERED, "no Sentinel names the master of " + url.master);
}

/* One element of CLUSTER SLOTS: first slot, last slot, master, replicas; a node is its host, its port, ... */
void take_slots(fleet_db* db, const redisReply* range, const fleet_url& url, const place& seed)
{
    const redisReply* node = element_of(range, 2);
    const std::string host = text_of(element_of(node, 0));
    const place master = {host.empty() ? seed.host : host, static_cast<int>(number_of(element_of(node, 1)))};
    const auto known = std::find_if(db->servers.begin(), db->servers.end(),
                                    [&master](const db_server& s) { return s.name == master.name(); });
    const auto at = static_cast<size_t>(known - db->servers.begin());
    if (known == db->servers.end())
        db->servers.push_back({master.name(), log_in(master, url)});
    const auto first = static_cast<size_t>(number_of(element_of(range, 0)));
    const auto last = std::min(static_cast<size_t>(number_of(element_of(range, 1))), CLUSTER_SLOTS - 1);
    for (size_t slot = first; slot <= last; ++slot)
        db->owners[slot] = at;
}

} // namespace

void check_answer(const redisContext* redis, const redisReply* reply)
{
    if (!reply)
        fail(STATUS_UNREGISTERED, std::string("no answer from the database: ") + redis->errstr);
    if (is_error(reply, ""))
        fail(STATUS_UNREGISTERED, "the database refuses: " + printable({reply->str, reply->len}));
}

fleet_db open_fleet_db()
{
    const char* text = getenv("KOV_FLEET");
    fleet_url url = text && *text ? parse_url(text) : url_of_configuration();
    if (url.scheme == "sentinel")
        url.places = {ask_sentinels(url)};
    /* As redis-cli has it; what stands in KOV_FLEET goes before. */
    const char* user = getenv("REDISCLI_USER");
    const char* password = getenv("REDISCLI_AUTH");
    if (url.password.empty() && password) {
        url.user = user ? user : "";
        url.password = password;
    }
    /* The first place that answers will do: each node of a cluster tells all of it. */
    fleet_db db;
    for (const place& p : url.places) {
        redis_ptr redis = log_in(p, url);
        if (!redis)
            continue;
        if (url.scheme != "cluster" && !is_cluster_node(redis.get())) {
            const reply_ptr outbox = try_redis(redis.get(), "EXISTS kov:outbox");
            if (outbox && number_of(outbox.get()) != 0)
                fail(STATUS_USAGE, p.name() + " is an outbox: name the fleet's database in KOV_FLEET");
            db.servers.push_back({p.name(), std::move(redis)});
            return db;
        }
        db.owners.assign(CLUSTER_SLOTS, SIZE_MAX);
        const reply_ptr slots = ask_redis(redis.get(), "CLUSTER SLOTS");
        for (size_t i = 0; i < count_of(slots.get()); ++i)
            take_slots(&db, element_of(slots.get(), i), url, p);
        if (!db.servers.empty())
            return db;
    }
    std::string places;
    for (const place& p : url.places)
        places += (places.empty() ? "" : ", ") + p.name();
    fail(STATUS_UNREGISTERED, "no database answers at " + places);
}

redisContext* server_of(const fleet_db& db, const std::string& key)
{
    /* A key's slot is the same wherever it is asked for: the first server that there is computes it. */
    if (db.owners.empty())
        return db.servers.front().redis.get();
    for (const db_server& s : db.servers) {
        if (!s.redis)
            continue;
        const reply_ptr slot = ask_redis(s.redis.get(), "CLUSTER KEYSLOT %b", key.data(), key.size());
        const size_t owner = db.owners[static_cast<size_t>(number_of(slot.get())) % CLUSTER_SLOTS];
        if (owner != SIZE_MAX && db.servers[owner].redis)
            return db.servers[owner].redis.get();
        break;
    }
    fail(STATUS_UNREGISTERED, "no server of the cluster answers for " + printable(key));
}
