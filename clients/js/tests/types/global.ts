// Compiled (not run) by types.test.mjs: the global of a <script> page.
const page = new MorvalenClient("ws://127.0.0.1:8080/rpc", { protocol: "page" });
page.call("greeter.hello", ["world"]).then((text: string) => console.log(text));
page.close();
