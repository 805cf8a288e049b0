// Types of the ES module entry (index.mjs).
import MorvalenClient = require("./morvalen-client.js");

export default MorvalenClient;
export { MorvalenClient };
export declare const RpcError: typeof MorvalenClient.RpcError;
export declare const ConnectionError: typeof MorvalenClient.ConnectionError;
export declare const backoffDelay: typeof MorvalenClient.backoffDelay;
export type RpcError = MorvalenClient.RpcError;
export type ConnectionError = MorvalenClient.ConnectionError;
export type Options = MorvalenClient.Options;
export type CallOptions = MorvalenClient.CallOptions;
export type State = MorvalenClient.State;
export type RenewInfo = MorvalenClient.RenewInfo;
export type StateDetail = MorvalenClient.StateDetail;
export type ConnectionErrorReason = MorvalenClient.ConnectionErrorReason;
