// A provider's authorization server for the managed-integration tests: the MCP SDK's own `mcpAuthRouter`
// (protected-resource and authorization-server metadata, dynamic registration, authorize, token) over the
// SDK's in-memory demo provider, which approves every authorization at once. Plain HTTP on
// 127.0.0.1:AUTH_PORT behind the HTTPS front; ISSUER is the front's origin, RESOURCE the MCP endpoint it
// protects, MCP_SDK_ROOT the SDK's install folder.
const modules = `${process.env.MCP_SDK_ROOT}/node_modules`;
const sdk = `${modules}/@modelcontextprotocol/sdk/dist/esm`;
const { default: express } = await import(`${modules}/express/index.js`);
const { mcpAuthRouter } = await import(`${sdk}/server/auth/router.js`);
const { DemoInMemoryAuthProvider } = await import(`${sdk}/examples/server/demoInMemoryOAuthProvider.js`);

const app = express();
app.set('trust proxy', true);
app.use(mcpAuthRouter({
  provider: new DemoInMemoryAuthProvider(),
  issuerUrl: new URL(process.env.ISSUER),
  resourceServerUrl: new URL(process.env.RESOURCE),
  scopesSupported: ['read', 'write'],
  authorizationOptions: { rateLimit: false },
  tokenOptions: { rateLimit: false },
  clientRegistrationOptions: { rateLimit: false },
}));
app.listen(Number(process.env.AUTH_PORT), '127.0.0.1', () => console.log('listening'));
