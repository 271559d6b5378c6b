// sso and saml: sign-on through an outside identity provider. The client
// never shows a secret: the OIDC client secret is written and only its
// presence read back; the SAML key pair stays with the coordinator.
#include <ostream>

#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_accounts.h"

namespace zk::cli {

namespace {

// Shown where a setting has no value, so that an empty field is not mistaken for broken output.
constexpr std::string_view kNoValue = "—";

// Used for the default project, which both set commands let the operator leave out.
std::string valueOrDash(const std::string& s) { return s.empty() ? std::string(kNoValue) : s; }

// Builds a complete configuration from the flags and sends it in one request. It does not read the
// stored settings first, so a flag left out goes out as its default: without --enabled the request
// says disabled, and without --default-role it says user.
Result<> ssoSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("sso set");
  auto* issuer = fs.String("issuer", "", "OIDC issuer URL (required)");
  auto* client_id = fs.String("client-id", "", "OAuth client id (required)");
  auto* secret = fs.String("client-secret", "", "OAuth client secret (encrypted at rest)");
  auto* redirect = fs.String("redirect-url", "", "this coordinator's /sso/callback URL (required)");
  auto* role = fs.String("default-role", "user", "role for first-login users");
  auto* project = fs.String("default-project", "", "project for first-login users");
  auto* enabled = fs.Bool("enabled", false, "enable SSO immediately");
  // The pointers above hold their defaults until this parse has run, so they must not be read
  // before it.
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // Comes before the secret is read, so a missing flag is reported without waiting for standard
  // input.
  if (issuer->empty() || client_id->empty() || redirect->empty()) {
    return base::Fail(base::NewError("--issuer, --client-id and --redirect-url are required"));
  }
  // A value of "-" takes the secret from the first line of standard input, which keeps it out of
  // the command line. Other values are used literally.
  auto client_secret = secretFromFlag(*secret, io.In);
  if (!client_secret) return base::Fail(client_secret.error());
  wire::SSOConfig cfg;
  cfg.Issuer = *issuer;
  cfg.ClientID = *client_id;
  cfg.ClientSecret = *client_secret;  // empty keeps the stored one
  cfg.RedirectURL = *redirect;
  cfg.DefaultRole = *role;
  cfg.DefaultProject = *project;
  cfg.Enabled = *enabled;
  if (auto r = SetSSO(c, ctx, cfg); !r) return base::Fail(r.error());
  // Repeats the issuer and the switch but says nothing about the secret.
  io.Out << base::Sprintf("sso configured (issuer %s, enabled=%v)", *issuer, *enabled) << "\n";
  return {};
}

// Prints what the coordinator reports. For the client secret there is only a yes or no to show, so
// the line reads "set" or the dash.
Result<> ssoShow(const base::Context& ctx, Client& c, const Streams& io) {
  auto got = GetSSO(c, ctx);
  if (!got) return base::Fail(got.error());
  // Not being configured is an ordinary answer: the command prints how to set it and succeeds.
  // ssoSwitch treats the same state as an error, because it has nothing to switch.
  if (!got->Configured) {
    io.Out << "sso: not configured\n"
           << "     set it: zelto sso set --issuer <url> --client-id <id> --client-secret <s> --redirect-url <url> "
              "--enabled\n";
    return {};
  }
  io.Out << "sso (" << (got->Enabled ? "ENABLED" : "disabled") << ")\n"
         << "  issuer:        " << got->Issuer << "\n"
         << "  client id:     " << got->ClientID << "\n"
         << "  client secret: " << (got->HasSecret ? std::string("set") : std::string(kNoValue)) << "\n"
         << "  redirect url:  " << got->RedirectURL << "\n"
         << "  default role:  " << got->DefaultRole << "\n"
         << "  default proj:  " << valueOrDash(got->DefaultProject) << "\n";
  return {};
}

// Changes one field by reading the configuration, copying it and sending it back whole. A field
// missing from the copy would go out empty, so a new field in wire::SSOConfig has to be carried
// over here as well.
Result<> ssoSwitch(const base::Context& ctx, Client& c, const std::string& sub, const Streams& io) {
  auto got = GetSSO(c, ctx);
  if (!got) return base::Fail(got.error());
  if (!got->Configured) return base::Fail(base::NewError("sso is not configured yet; run `zelto sso set` first"));
  // ClientSecret is left empty on purpose: GetSSO reports only that one exists, and an empty
  // secret in the request keeps the stored one.
  wire::SSOConfig cfg;
  cfg.Issuer = got->Issuer;
  cfg.ClientID = got->ClientID;
  cfg.RedirectURL = got->RedirectURL;
  cfg.DefaultRole = got->DefaultRole;
  cfg.DefaultProject = got->DefaultProject;
  // CmdSSO passes only "enable" or "disable", so anything other than "enable" means disable.
  cfg.Enabled = sub == "enable";
  if (auto r = SetSSO(c, ctx, cfg); !r) return base::Fail(r.error());
  // Adding a d turns either word into its past form: "enable" prints "sso enabled".
  io.Out << "sso " << sub << "d\n";
  return {};
}

// Like ssoSet, sends a complete configuration made from the flags alone. The identity provider's
// metadata may come as a URL, as a local file or as both; a file is read here and its text sent,
// so the coordinator needs no access to the path.
Result<> samlSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("saml set");
  auto* entity = fs.String("sp-entity-id", "", "this SP's entity id / metadata URL (required)");
  auto* acs = fs.String("acs-url", "", "this SP's /saml/acs URL (required)");
  auto* metadata_url = fs.String("idp-metadata-url", "", "URL to fetch the IdP metadata from");
  auto* metadata_file = fs.String("idp-metadata-file", "", "path to a local IdP metadata XML file");
  auto* role = fs.String("default-role", "user", "role for first-login users");
  auto* project = fs.String("default-project", "", "project for first-login users");
  auto* idp_initiated = fs.Bool("allow-idp-initiated", false, "accept IdP-initiated (unsolicited) logins");
  auto* enabled = fs.Bool("enabled", false, "enable SAML immediately");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  std::string metadata_xml;
  // The file is read before the required flags are checked, so an unreadable file is the first
  // error reported when both are wrong.
  if (!metadata_file->empty()) {
    auto bytes = base::ReadFile(*metadata_file);
    if (!bytes) return base::Fail(base::Errorf("read idp metadata file: %w", bytes.error()));
    metadata_xml = std::move(*bytes);
  }
  if (entity->empty() || acs->empty()) return base::Fail(base::NewError("--sp-entity-id and --acs-url are required"));
  // Judged by the text and not by the flag: an empty metadata file without a URL counts as no
  // metadata and is refused.
  if (metadata_url->empty() && metadata_xml.empty()) {
    return base::Fail(base::NewError("provide --idp-metadata-url or --idp-metadata-file"));
  }
  // No certificate or key: the coordinator keeps its pair, or makes one.
  wire::SAMLConfig cfg;
  cfg.SPEntityID = *entity;
  cfg.ACSURL = *acs;
  // With both sources given, both fields are filled and the choice between them is left to the
  // coordinator.
  cfg.IDPMetadataURL = *metadata_url;
  cfg.IDPMetadataXML = metadata_xml;
  cfg.DefaultRole = *role;
  cfg.DefaultProject = *project;
  cfg.AllowIDPInitiated = *idp_initiated;
  cfg.Enabled = *enabled;
  if (auto r = SetSAML(c, ctx, cfg); !r) return base::Fail(r.error());
  // The metadata address is built from the base URL this client uses to reach the coordinator, not
  // from the entity id or the ACS URL given in the flags.
  io.Out << base::Sprintf("saml configured (sp %s, enabled=%v)", *entity, *enabled) << "\n"
         << "hand your IdP the SP metadata at: " << c.BaseURL() << "/saml/metadata\n";
  return {};
}

// Prints the stored settings without the metadata document or the key pair; for those it shows
// only where the metadata comes from and whether a pair exists.
Result<> samlShow(const base::Context& ctx, Client& c, const Streams& io) {
  auto got = GetSAML(c, ctx);
  if (!got) return base::Fail(got.error());
  if (!got->Configured) {
    io.Out << "saml: not configured\n"
           << "     set it: zelto saml set --sp-entity-id <url> --acs-url <url> --idp-metadata-url <url> --enabled\n";
    return {};
  }
  // A URL takes precedence. The pasted-XML note appears only when there is no URL and the
  // coordinator holds a document.
  std::string metadata = got->IDPMetadataURL;
  if (metadata.empty() && got->HasIDPMetadataXML) metadata = "(pasted XML)";
  io.Out << "saml (" << (got->Enabled ? "ENABLED" : "disabled") << ")\n"
         << "  sp entity id:   " << got->SPEntityID << "\n"
         << "  acs url:        " << got->ACSURL << "\n"
         << "  idp metadata:   " << metadata << "\n"
         << "  sp keypair:     " << (got->HasKeypair ? std::string("generated") : std::string(kNoValue)) << "\n"
         << "  idp-initiated:  " << (got->AllowIDPInitiated ? "true" : "false") << "\n"
         << "  default role:   " << got->DefaultRole << "\n"
         << "  default proj:   " << valueOrDash(got->DefaultProject) << "\n"
         << "  metadata for IdP: " << c.BaseURL() << "/saml/metadata\n";
  return {};
}

// Follows the same read, copy and send back pattern as ssoSwitch, and has to carry over
// AllowIDPInitiated too: left out, it would go back as its default and lose the operator's choice.
Result<> samlSwitch(const base::Context& ctx, Client& c, const std::string& sub, const Streams& io) {
  auto got = GetSAML(c, ctx);
  if (!got) return base::Fail(got.error());
  if (!got->Configured) return base::Fail(base::NewError("saml is not configured yet; run `zelto saml set` first"));
  // Both metadata fields empty keep the stored document; a stored URL is
  // sent back and so kept too.
  wire::SAMLConfig cfg;
  cfg.SPEntityID = got->SPEntityID;
  cfg.ACSURL = got->ACSURL;
  cfg.IDPMetadataURL = got->IDPMetadataURL;
  cfg.DefaultRole = got->DefaultRole;
  cfg.DefaultProject = got->DefaultProject;
  cfg.AllowIDPInitiated = got->AllowIDPInitiated;
  cfg.Enabled = sub == "enable";
  if (auto r = SetSAML(c, ctx, cfg); !r) return base::Fail(r.error());
  io.Out << "saml " << sub << "d\n";
  return {};
}

}  // namespace

// Picks the subcommand from the first word; with no words at all it shows the settings. Only set
// receives the remaining words, and the other verbs ignore theirs.
Result<> CmdSSO(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const std::string sub = args.empty() ? "show" : args[0];
  // Stepping past the first word is valid here: with no words sub is "show", so "set" can only
  // have come from args[0].
  if (sub == "set") return ssoSet(ctx, c, std::vector<std::string>(args.begin() + 1, args.end()), io);
  if (sub == "show") return ssoShow(ctx, c, io);
  if (sub == "enable" || sub == "disable") return ssoSwitch(ctx, c, sub, io);
  // Subcommands are matched exactly, so "Set" or "shows" ends here with the list of accepted
  // words.
  return base::Fail(base::Errorf("unknown sso subcommand %q (want show|set|enable|disable)", sub));
}

// The same dispatch as CmdSSO with the SAML handlers, including show as the default and the
// skipped first word for set.
Result<> CmdSAML(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const std::string sub = args.empty() ? "show" : args[0];
  if (sub == "set") return samlSet(ctx, c, std::vector<std::string>(args.begin() + 1, args.end()), io);
  if (sub == "show") return samlShow(ctx, c, io);
  if (sub == "enable" || sub == "disable") return samlSwitch(ctx, c, sub, io);
  return base::Fail(base::Errorf("unknown saml subcommand %q (want show|set|enable|disable)", sub));
}

}  // namespace zk::cli
