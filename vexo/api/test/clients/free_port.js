// A loopback port nobody listens on at the moment of asking, for programs that take their port.
'use strict';

const net = require('node:net');

module.exports = function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
};
