// The ES module entry: the same client as morvalen-client.js, with named exports.
import MorvalenClient from "./morvalen-client.js";

export const { RpcError, ConnectionError, backoffDelay } = MorvalenClient;
export { MorvalenClient };
export default MorvalenClient;
