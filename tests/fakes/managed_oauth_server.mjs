// A provider's authorization server for the managed-integration tests: the MCP SDK's own `mcpAuthRouter`
// (protected-resource and authorization-server metadata, dynamic registration, authorize, token) over the
// SDK's in-memory demo provider, which approves every authorization at once. Plain HTTP on
// 127.0.0.1:AUTH_PORT behind the HTTPS front; ISSUER is the front's origin, RESOURCE the MCP endpoint it
// protects, MCP_SDK_ROOT the SDK's install folder. Issued grants carry a refresh token, which the token
// endpoint renews; TOKEN_EXPIRES_IN (seconds, default 3600) is the `expires_in` of a code exchange.
// With CLIENT_DOCUMENT (a URL), Rerod's way: that URL is a known public client whose loopback redirect is
// /oauth/rerod/callback on any port, and the server metadata advertises client metadata documents.
const modules = `${process.env.MCP_SDK_ROOT}/node_modules`;
const sdk = `${modules}/@modelcontextprotocol/sdk/dist/esm`;
const { default: express } = await import(`${modules}/express/index.js`);
const { createOAuthMetadata, mcpAuthRouter } = await import(`${sdk}/server/auth/router.js`);
const { DemoInMemoryAuthProvider } = await import(`${sdk}/examples/server/demoInMemoryOAuthProvider.js`);
const { InvalidGrantError } = await import(`${sdk}/server/auth/errors.js`);
const { randomUUID } = await import('node:crypto');

const document = process.env.CLIENT_DOCUMENT;

class RefreshingProvider extends DemoInMemoryAuthProvider {
  refreshTokens = new Map();

  // The router has matched the loopback redirect on any port; the demo wants it listed as sent.
  async authorize(client, params, res) {
    const seen = client.client_id === document ? { ...client, redirect_uris: [params.redirectUri] } : client;
    return super.authorize(seen, params, res);
  }

  async exchangeAuthorizationCode(client, code, verifier) {
    const answer = await super.exchangeAuthorizationCode(client, code, verifier);
    const refresh = randomUUID();
    this.refreshTokens.set(refresh, { clientId: client.client_id, scope: answer.scope });
    return { ...answer, expires_in: Number(process.env.TOKEN_EXPIRES_IN ?? 3600), refresh_token: refresh };
  }

  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    const grant = this.refreshTokens.get(refreshToken);
    if (!grant || grant.clientId !== client.client_id) throw new InvalidGrantError('Invalid refresh token');
    const token = randomUUID();
    this.tokens.set(token, { token, clientId: client.client_id, scopes: grant.scope.split(' '),
                             expiresAt: Date.now() + 3600000, resource, type: 'access' });
    return { access_token: token, token_type: 'bearer', expires_in: 3600, scope: grant.scope };
  }
}

const provider = new RefreshingProvider();
if (document) {
  const registered = provider.clientsStore.getClient.bind(provider.clientsStore);
  provider.clientsStore.getClient = async (id) =>
    id === document
      ? { client_id: document, redirect_uris: ['http://127.0.0.1/oauth/rerod/callback'], token_endpoint_auth_method: 'none',
          grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'] }
      : registered(id);
}
const options = {
  provider,
  issuerUrl: new URL(process.env.ISSUER),
  resourceServerUrl: new URL(process.env.RESOURCE),
  scopesSupported: ['read', 'write'],
  authorizationOptions: { rateLimit: false },
  tokenOptions: { rateLimit: false },
  clientRegistrationOptions: { rateLimit: false },
};
const app = express();
app.set('trust proxy', true);
if (document) {
  const metadata = { ...createOAuthMetadata(options), client_id_metadata_document_supported: true };
  app.get('/.well-known/oauth-authorization-server', (_req, res) => res.json(metadata));
}
app.use(mcpAuthRouter(options));
app.listen(Number(process.env.AUTH_PORT), '127.0.0.1', () => console.log('listening'));
