// vigilon-server: the site's alert server (serve) and the client commands for scripts.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "app/Commands.h"
#include "text/CodePage.h"

namespace {

using namespace vigilon::server;

// Each validator accepts by returning an empty string; any other string becomes CLI11's error
// message for that option.
const CLI::Validator kHostPort(
    [](std::string& text) {
      return ParseHostPort(text) ? std::string()
                                 : "not an ADDRESS:PORT (like 0.0.0.0:5088 or [::]:5088): " + text;
    },
    "");  // unnamed: the option already shows its type name

const CLI::Validator kDuration(
    [](std::string& text) {
      return ParseDuration(text) ? std::string()
                                 : "not a duration (like 30m, 2h, 1d, or never): " + text;
    },
    "");  // unnamed: the option already shows its type name

// Unlike kDuration, a duration that parses to zero seconds is refused as well, since an interval
// of zero would never wait.
const CLI::Validator kInterval(
    [](std::string& text) {
      const auto seconds = ParseDuration(text);
      return seconds && *seconds ? std::string() : "not an interval (like 30s, 15m or 1h): " + text;
    },
    "");  // unnamed: the option already shows its type name

// Unlike kInterval, this one lets 0 and never through, which --forget-after reads as keeping
// workstations forever.
const CLI::Validator kRetention(
    [](std::string& text) {
      return ParseRetention(text) ? std::string()
                                  : "not a duration (like 30d, 12w, or 0 or never): " + text;
    },
    "");  // unnamed: the option already shows its type name

const CLI::Validator kAlertId(
    [](std::string& text) {
      // At most 18 digits keeps std::stoll inside the int64 range, and the digits-only, non-empty
      // test keeps it from throwing; "0" or "000" are then refused by the sign test.
      bool digits = !text.empty() && text.size() <= 18 &&
                    text.find_first_not_of("0123456789") == std::string::npos;
      return digits && std::stoll(text) > 0 ? std::string() : "not an alert id: " + text;
    },
    "");  // unnamed: the option already shows its type name

// A code page is refused here, before anything starts, rather than by the workstations'
// garbled screens.
const CLI::Validator kCodePage(
    [](std::string& text) {
      const std::string hint =
          " (the workstations' ANSI code page: 1252 in Western Europe, 1250 in Central Europe, "
          "1251 for Cyrillic)";
      // Five digits at most and digits only keep std::stoi from throwing, so text like "cp1252" is
      // refused here with the hint.
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return "not a code page number: " + text + hint;
      }
      std::string error;
      // The code page is actually opened, so a well-formed number this machine has no table for
      // fails with Open's own error plus the hint.
      return CodePage::Open(std::stoi(text), &error) ? std::string() : error + hint;
    },
    "");  // unnamed: the option already shows its type name

// Each client command has its own options: CLI11 reads the environment for every subcommand,
// selected or not, so shared variables would take VIGILON_SERVER over a given --server.
struct ClientCommand {
  ClientOptions options;
  // The option handle is kept because the bound value alone cannot tell a given --token-file from
  // its default.
  CLI::Option* tokenFile = nullptr;
  ClientOptions Parsed() const {
    ClientOptions parsed = options;
    // Parsed copies the options and marks whether --token-file was given; tokenFile must first
    // have been set by AddClientOptions.
    parsed.tokenFileGiven = tokenFile->count() > 0;
    return parsed;
  }
};

void AddClientOptions(CLI::App* command, ClientCommand& client) {
  // When --server is absent CLI11 takes VIGILON_SERVER; capture_default_str shows the built-in
  // default in --help.
  command->add_option("--server", client.options.server, "The server's URL (or set VIGILON_SERVER)")
      ->envname("VIGILON_SERVER")
      ->type_name("URL")
      ->capture_default_str();
  client.tokenFile =
      command
          ->add_option("--token-file", client.options.tokenFile,
                       "File holding the API token (or set VIGILON_TOKEN to the token)")
          ->type_name("PATH")
          ->capture_default_str();
}

// Settings from a TOML/INI file with the long option names as keys, for the options the command
// line left unset; the values go through the same checks. A key that names no option (a typo)
// is an error rather than a setting silently ignored.
void ApplyConfigFile(const std::string& path, CLI::App* command) {
  std::vector<CLI::ConfigItem> items;
  try {
    // Any failure to read the file, not only a missing one, is reported as a missing file naming
    // the path.
    items = CLI::ConfigTOML().from_file(path);
  } catch (const CLI::FileError&) {
    throw CLI::FileError::Missing(path);
  }
  for (const CLI::ConfigItem& item : items) {
    // CLI11's config reader emits these markers around sections; they carry no setting.
    if (item.name == "++" || item.name == "--") continue;  // section marks
    // Only top-level keys, or keys under a section named after this command, count; a key under
    // another section is refused as unknown.
    bool ownSection = item.parents.empty() ||
                      (item.parents.size() == 1 && item.parents[0] == command->get_name());
    CLI::Option* option = command->get_option_no_throw("--" + item.name);
    // config and help are refused as keys, so a file cannot point to another file or ask for help.
    if (!ownSection || !option || item.name == "config" || item.name == "help") {
      throw CLI::ConfigError("unknown setting \"" + item.fullname() + "\" in " + path);
    }
    // An option the command line already gave is left as it is, which is how the command line wins
    // over the file.
    if (option->count() > 0) continue;
    try {
      // add_result then run_callback pass the file's value through the same checks and into the
      // same variable as a command-line value; a failing check becomes a ConfigError naming the
      // file.
      option->add_result(item.inputs);
      option->run_callback();
    } catch (const CLI::ParseError& e) {
      throw CLI::ConfigError(std::string(e.what()) + " (in " + path + ")");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The site's alert server for Vigilon workstations, and its command-line client.",
               "vigilon-server");
  // Exactly one subcommand is required, so running the program bare is a usage error.
  app.require_subcommand(1);

  ServeOptions serve;
  CLI::App* serveCommand = app.add_subcommand(
      "serve", "Run the server: workstation link, delivery, storage and the HTTP API");
  // CLI11 (2.1) reads a config file for the top-level command only: serve applies its own.
  std::string configFile;
  // The handle tells after parsing whether --config was given; the file is applied only then.
  CLI::Option* configOption =
      serveCommand
          ->add_option("--config", configFile,
                       "Read settings from FILE; its keys are the long option names "
                       "(reshow = 600, time-zone = \"Europe/Paris\"); the command line wins")
          ->type_name("FILE");
  serveCommand->add_option("--listen", serve.listen, "Where workstations connect")
      ->check(kHostPort)
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  serveCommand->add_option("--http", serve.http, "Where the HTTP API listens")
      ->check(kHostPort)
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  // The --db handle is kept so that RunServe can tell a database given on the command line from
  // the default.
  CLI::Option* serveDb =
      serveCommand
          ->add_option("--db", serve.db,
                       "The database: an SQLite file, or a PostgreSQL connection string "
                       "(postgresql://USER@HOST/DB, or host=HOST dbname=DB ...) without its "
                       "password")
          ->type_name("PATH|CONNECTION")
          ->capture_default_str();
  serveCommand
      ->add_option("--db-password-file", serve.dbPasswordFile,
                   "File holding the PostgreSQL password (its first line), read once at start "
                   "(default: libpq's password file, PGPASSFILE or ~/.pgpass)")
      ->type_name("FILE");
  serveCommand
      ->add_option("--token-file", serve.tokenFile,
                   "The API token; the first start writes a new one there (mode 0600)")
      ->type_name("PATH")
      ->capture_default_str();
  // The upper bound is seven days in seconds, 604800.
  serveCommand
      ->add_option("--reshow", serve.reshowSeconds,
                   "Seconds before an alert not acknowledged is shown again (0: never)")
      ->check(CLI::Range(int64_t{0}, int64_t{7 * 86400}))
      ->type_name("SECONDS")
      ->capture_default_str();
  serveCommand
      ->add_option("--grace", serve.graceSeconds,
                   "Seconds after a workstation's hello before anything is written to it")
      ->check(CLI::Range(int64_t{0}, int64_t{3600}))
      ->type_name("SECONDS")
      ->capture_default_str();
  serveCommand
      ->add_option("--forget-after", serve.forgetAfter,
                   "A workstation offline this long is forgotten: off the list, and no longer a "
                   "recipient of alerts to everyone (0 or never: kept for ever)")
      ->check(kRetention)
      ->type_name("DURATION")
      ->capture_default_str();
  serveCommand
      ->add_option("--time-zone", serve.timeZone,
                   "Time zone of the dates shown in alerts, like Europe/Paris "
                   "(default: the system's)")
      ->type_name("ZONE");
  serveCommand
      ->add_option("--max-without-hello-per-address", serve.maxWithoutHelloPerAddress,
                   "Workstation connections without a hello yet that one address (an IPv6 "
                   "/64) may hold; more are turned away at once, as beyond 512 in all")
      ->check(CLI::Range(int64_t{1}, int64_t{65535}))
      ->type_name("COUNT")
      ->capture_default_str();
  serveCommand
      ->add_option("--health-listen", serve.healthListen,
                   "Where a balancer checks this node (plain HTTP, GET /health: 200, or 503 once "
                   "the database has been unreachable for 10 s); default: nowhere")
      ->check(kHostPort)
      ->type_name("ADDR:PORT");
  // The ',' delimiter lets one --balancer carry several addresses, and repeating the option adds
  // more to the same list.
  serveCommand
      ->add_option("--balancer", serve.balancers,
                   "Numeric address of a TCP balancer in front of the workstation port (HAProxy "
                   "with send-proxy-v2): its connections begin with a PROXY protocol v2 header "
                   "naming the workstation's own address, which the bound per address, the log "
                   "and the console then use. Repeat it, or separate addresses with commas")
      ->delimiter(',')
      ->type_name("ADDR");
  serveCommand
      ->add_option("--node", serve.node,
                   "This server's name among the servers sharing one PostgreSQL database, "
                   "unique to each (default: the host name); not for an SQLite database")
      ->type_name("NAME");
  // For tests: how often the other nodes' changes are read, whatever was heard of them.
  serveCommand->add_option("--catch-up-ms", serve.catchUpMs)
      ->check(CLI::Range(int64_t{100}, int64_t{600'000}))
      ->group("");
  serveCommand
      ->add_option("--code-page", serve.codePage,
                   "The workstations' ANSI code page, in which alerts are written and names "
                   "read: 1252 (Western Europe), 1250 (Central Europe), 1251 (Cyrillic), ...")
      ->check(kCodePage)
      ->type_name("NUMBER")
      ->capture_default_str();
  serveCommand
      ->add_option("--ldap-url", serve.ldapUrl,
                   "The directory for group:NAME and ou:DN targets: ldaps://HOST[:PORT], or "
                   "ldap://HOST[:PORT] secured with StartTLS (default: no directory)")
      ->type_name("URL");
  serveCommand
      ->add_option("--ldap-bind-dn", serve.ldapBindDn,
                   "The read-only service account that searches the directory (a DN, or "
                   "account@domain for Active Directory)")
      ->type_name("DN");
  serveCommand
      ->add_option("--ldap-password-file", serve.ldapPasswordFile,
                   "File holding the service account's password (its first line)")
      ->type_name("FILE");
  serveCommand
      ->add_option("--ldap-base-dn", serve.ldapBaseDn,
                   "Where groups named by group:NAME are looked up, like DC=example,DC=com")
      ->type_name("DN");
  serveCommand
      ->add_option("--ldap-ca-file", serve.ldapCaFile,
                   "Trusted roots for the directory's certificate (default: the system's)")
      ->type_name("FILE");
  serveCommand
      ->add_option("--ldap-refresh", serve.ldapRefresh,
                   "How often groups and OUs of open alerts are read again")
      ->check(kInterval)
      ->type_name("DURATION")
      ->capture_default_str();
  serveCommand->add_flag("--ldap-allow-plaintext", serve.ldapAllowPlaintext,
                         "Allow a plain ldap:// link without StartTLS: the password and every "
                         "answer cross the network in clear");

  serveCommand
      ->add_option("--tls-cert", serve.tlsCert,
                   "PEM certificate (with its chain): the console and the API are served over "
                   "HTTPS only")
      ->type_name("FILE");
  serveCommand->add_option("--tls-key", serve.tlsKey, "PEM private key of --tls-cert")
      ->type_name("FILE");
  serveCommand->add_flag("--http-allow-insecure", serve.httpAllowInsecure,
                         "Serve plain HTTP to other machines too: passwords and session cookies "
                         "then cross the network in clear");
  serveCommand
      ->add_option("--public-url", serve.publicUrls,
                   "The console's address as browsers reach it, like "
                   "https://alerts.example.com (again for each other name); requests for "
                   "other host names are refused (default: this machine's names)")
      ->type_name("URL");
  serveCommand
      ->add_option("--trusted-proxy", serve.trustedProxy,
                   "The address of the TLS reverse proxy in front: from it, X-Forwarded-For "
                   "gives the client's address and X-Forwarded-Proto: https makes cookies Secure")
      ->type_name("ADDR");

  // With a floor of 16 the sixteenth kept for this machine's own clients is at least one
  // connection.
  serveCommand
      ->add_option("--http-max-connections", serve.httpMaxConnections,
                   "HTTP connections at once; a sixteenth of them only this machine's own "
                   "clients (the command line) may use")
      ->check(CLI::Range(int64_t{16}, int64_t{65536}))
      ->type_name("COUNT")
      ->capture_default_str();
  serveCommand
      ->add_option("--http-max-connections-per-address", serve.httpMaxConnectionsPerAddress,
                   "HTTP connections one address (an IPv6 /64) may hold; more are closed at "
                   "once (this machine's own are not bounded this way)")
      ->check(CLI::Range(int64_t{1}, int64_t{65536}))
      ->type_name("COUNT")
      ->capture_default_str();
  serveCommand
      ->add_option("--http-header-timeout", serve.httpHeaderTimeout,
                   "The time a TLS handshake, and a request's header, may take")
      ->check(kInterval)
      ->type_name("DURATION")
      ->capture_default_str();

  // The handle lets httpLocalPortGiven record whether the port was given at all, not just what
  // value it holds.
  CLI::Option* localPort =
      serveCommand
          ->add_option("--http-local-port", serve.httpLocalPort,
                       "With TLS, also plain HTTP on 127.0.0.1 at this port, for the command "
                       "line on this machine (0: none)")
          ->check(CLI::Range(int64_t{0}, int64_t{65535}))
          ->type_name("PORT")
          ->capture_default_str();

  // One ClientCommand per client subcommand, each bound to its own variables, for the environment
  // reason given above.
  ClientCommand sendClient, statusClient, workstationsClient, nodesClient, forgetClient;

  SendOptions send;
  CLI::App* sendCommand =
      app.add_subcommand("send",
                         "Send an alert; prints its id (the body comes from --body, "
                         "--body-file or stdin)");
  sendCommand
      ->add_option("--to", send.to,
                   "Recipients: \"*\" (everyone), machine:NAME, login:NAME (NAME may hold * "
                   "and ?), group:NAME and ou:DN from the directory")
      ->required()
      ->expected(1, -1)
      ->type_name("TARGET");
  sendCommand->add_option("--subject", send.subject, "The subject line")->required();
  // These values land in locals and reach SendOptions only for options actually given, so an
  // absent option leaves its field untouched.
  std::string bodyText, bodyPath, expires, author;
  CLI::Option* body = sendCommand->add_option("--body", bodyText, "The text of the alert");
  CLI::Option* bodyFile =
      sendCommand->add_option("--body-file", bodyPath, "Read the text from FILE")
          ->type_name("FILE");
  // --body and --body-file cannot both be given; CLI11 refuses the pair at parse time.
  body->excludes(bodyFile);
  sendCommand->add_flag("--urgent", send.urgent,
                        "Put it at the head of every queue and show it at once");
  CLI::Option* expiresOption =
      sendCommand
          ->add_option("--expires", expires,
                       "How long it may still be delivered: 30m, 2h, 1d, or never (default 1d)")
          ->check(kDuration)
          ->type_name("DURATION");
  CLI::Option* authorOption = sendCommand->add_option(
      "--author", author, "The name shown as the sender (default: the API user)");
  std::string sendAt, sendRepeat;
  CLI::Option* atOption = sendCommand
                              ->add_option("--at", sendAt,
                                           "Send it at TIME instead of now: 2026-12-15T10:30+01:00, "
                                           "or \"2026-12-15 10:30\" in this machine's time zone")
                              ->type_name("TIME");
  // --repeat takes only weekly or monthly and requires --at, so a repeat always has a starting
  // time.
  CLI::Option* repeatOption =
      sendCommand
          ->add_option("--repeat", sendRepeat,
                       "Send it again each week or each month (on the last day of months too "
                       "short for its day), from --at on")
          ->check(CLI::IsMember({"weekly", "monthly"}))
          ->needs(atOption)
          ->type_name("weekly|monthly");
  AddClientOptions(sendCommand, sendClient);

  int64_t statusId = 0;
  bool statusJson = false, workstationsJson = false;
  int limit = 50;
  CLI::App* statusCommand =
      app.add_subcommand("status", "List the latest alerts, or show one alert with its recipients");
  // The positional ID is optional: its count decides between listing alerts and showing one.
  CLI::Option* idOption = statusCommand->add_option("ID", statusId, "The alert to show")
                              ->check(kAlertId)
                              ->type_name("");
  statusCommand->add_flag("--json", statusJson, "Print the server's JSON");
  statusCommand->add_option("--limit", limit, "How many alerts to list")
      ->check(CLI::Range(1, 500))
      ->capture_default_str();
  AddClientOptions(statusCommand, statusClient);

  CLI::App* workstationsCommand =
      app.add_subcommand("workstations", "List the workstations the server knows");
  workstationsCommand->add_flag("--json", workstationsJson, "Print the server's JSON");
  AddClientOptions(workstationsCommand, workstationsClient);

  bool nodesJson = false;
  CLI::App* nodesCommand = app.add_subcommand(
      "nodes", "List the servers sharing the database, their links and when each was last heard");
  nodesCommand->add_flag("--json", nodesJson, "Print the server's JSON");
  AddClientOptions(nodesCommand, nodesClient);

  std::string forgetMachine, forgetLogin;
  CLI::App* forgetCommand = app.add_subcommand(
      "forget",
      "Forget a workstation: off the list, and no longer a recipient of alerts to "
      "everyone, until it connects again");
  forgetCommand->add_option("MACHINE", forgetMachine, "Its machine name")
      ->required()
      ->type_name("");
  forgetCommand->add_option("LOGIN", forgetLogin, "Its login")->required()->type_name("");
  AddClientOptions(forgetCommand, forgetClient);

  UserOptions user;
  CLI::App* userCommand = app.add_subcommand("user", "Manage the console's accounts");
  // user by itself is a usage error; add must follow.
  userCommand->require_subcommand(1);
  CLI::App* userAddCommand = userCommand->add_subcommand(
      "add", "Create an account; its password is asked twice on the terminal (or read from "
             "stdin with --password-stdin)");
  userAddCommand->add_option("NAME", user.name, "The account's login name")
      ->required()
      ->type_name("");
  userAddCommand
      ->add_option("--role", user.role, "administrator, sender or reader")
      ->required()
      ->check(CLI::IsMember({"administrator", "sender", "reader"}))
      ->type_name("ROLE");
  userAddCommand->add_option("--display-name", user.displayName,
                             "The name shown as an alert's author (default: NAME)");
  userAddCommand
      ->add_option("--db", user.db,
                   "The server's database: its SQLite file or PostgreSQL connection string")
      ->type_name("PATH|CONNECTION")
      ->capture_default_str();
  userAddCommand
      ->add_option("--db-password-file", user.dbPasswordFile,
                   "File holding the PostgreSQL password (default: libpq's password file)")
      ->type_name("FILE");
  userAddCommand
      ->add_option("--token-file", user.tokenFile,
                   "The server's first-start token, which the first administrator takes over")
      ->type_name("PATH")
      ->capture_default_str();
  userAddCommand->add_flag("--password-stdin", user.passwordStdin,
                           "Read the password from the first line of stdin (for scripts)");

  MigrateOptions migrate;
  CLI::App* migrateCommand = app.add_subcommand(
      "migrate",
      "Move a site's whole history from its SQLite database to an empty PostgreSQL database, "
      "in one transaction, keeping every id (stop the server first)");
  migrateCommand->add_option("--from", migrate.from, "The SQLite database")
      ->required()
      ->type_name("PATH");
  migrateCommand
      ->add_option("--to", migrate.to,
                   "The PostgreSQL database: postgresql://USER@HOST/DB, or host=HOST dbname=DB "
                   "..., without its password")
      ->required()
      ->type_name("CONNECTION");
  migrateCommand
      ->add_option("--db-password-file", migrate.dbPasswordFile,
                   "File holding the PostgreSQL password (default: libpq's password file)")
      ->type_name("FILE");

  // Parsing and applying the config file share one try, so a bad setting in the file exits the
  // same way as a bad command-line option.
  try {
    app.parse(argc, argv);
    // Counted before the config file is applied, so a db setting that comes only from the file
    // does not count as given on the command line.
    serve.dbOnCommandLine = serveDb->count() > 0;
    if (configOption->count()) ApplyConfigFile(configFile, serveCommand);
  } catch (const CLI::ParseError& e) {
    // --help answers 0; a usage fault is 2, apart from the 1 of a failed command.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (body->count()) send.body = bodyText;
  if (bodyFile->count()) send.bodyFile = bodyPath;
  if (expiresOption->count()) send.expires = expires;
  if (authorOption->count()) send.author = author;
  if (atOption->count()) send.at = sendAt;
  if (repeatOption->count()) send.repeat = sendRepeat;
  // Read after parsing and after the config file, so a port set only in the file counts as given
  // too.
  serve.httpLocalPortGiven = localPort->count() > 0;

  try {
    // The first parsed subcommand decides the action; each Run function returns the process exit
    // code.
    if (serveCommand->parsed()) return RunServe(serve);
    if (userAddCommand->parsed()) return RunUserAdd(user);
    if (migrateCommand->parsed()) return RunMigrate(migrate);
    if (sendCommand->parsed()) return RunSend(sendClient.Parsed(), send);
    if (statusCommand->parsed()) {
      return RunStatus(statusClient.Parsed(),
                       idOption->count() ? std::optional<int64_t>(statusId) : std::nullopt,
                       statusJson, limit);
    }
    if (workstationsCommand->parsed()) {
      return RunWorkstations(workstationsClient.Parsed(), workstationsJson);
    }
    if (nodesCommand->parsed()) return RunNodes(nodesClient.Parsed(), nodesJson);
    if (forgetCommand->parsed()) {
      return RunForget(forgetClient.Parsed(), forgetMachine, forgetLogin);
    }
  } catch (const std::exception& e) {
    // An exception escaping any command ends the process with 1 and its message rather than
    // terminating it.
    std::cerr << "vigilon-server: unexpected failure: " << e.what() << std::endl;
    return 1;
  }
  // Reached only when none of the subcommands above was parsed, which counts as a usage fault.
  return 2;
}
