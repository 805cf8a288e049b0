// A static file server on 127.0.0.1 for the test's pages, so that they come from an origin of
// their own, as a web application's pages would, and not from the gateway.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json",
};

export class StaticServer {
  constructor(root) {
    this.root = path.resolve(root);
    this.server = http.createServer((req, res) => this.serve(req, res));
  }

  // Listens on an ephemeral port; returns the base URL.
  listen() {
    return new Promise((resolve, reject) => {
      this.server.on("error", reject);
      this.server.listen(0, "127.0.0.1", () => {
        this.url = `http://127.0.0.1:${this.server.address().port}`;
        resolve(this.url);
      });
    });
  }

  async serve(req, res) {
    try {
      const name = decodeURIComponent(new URL(req.url, "http://x").pathname);
      const file = path.resolve(this.root, "." + name);
      const type = contentTypes[path.extname(file)];
      if (req.method !== "GET" || !file.startsWith(this.root + path.sep) || !type) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
