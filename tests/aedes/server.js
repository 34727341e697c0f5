// aedes on port 1883 of the address given, retained messages kept in memory (its default
// persistence), and over TLS too when a port, a certificate and its key follow the address;
// one line on standard error when it listens and for each client that comes or goes, which the
// tests wait for.
// With AEDES_USER in the environment, only that user with AEDES_PASSWORD is admitted: any other
// CONNECT, one without credentials included, is refused with return code 4.
const [address = '127.0.0.1', tlsPort, certFile, keyFile] = process.argv.slice(2);
const { AEDES_USER: user, AEDES_PASSWORD: password = '' } = process.env;
const authenticate = (client, name, secret, done) => {
  if (name === user && secret !== undefined && secret.toString() === password) {
    return done(null, true);
  }
  done(Object.assign(new Error('bad user name or password'), { returnCode: 4 }), false);
};
const broker = require('aedes')(user === undefined ? {} : { authenticate });
const server = require('net').createServer(broker.handle);
const say = (text) => process.stderr.write(text + '\n');
const version = require('aedes/package.json').version;
broker.on('client', (client) => say(`client connected ${client.id}`));
broker.on('clientDisconnect', (client) => say(`client disconnected ${client.id}`));
broker.on('clientError', (client, error) => say(`client error ${client.id}: ${error.message}`));
const listenTls = () => {
  if (!tlsPort) return say(`aedes ${version} listening on ${address}:1883`);
  const fs = require('fs');
  const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
  require('tls').createServer(options, broker.handle).listen(Number(tlsPort), address, () =>
    say(`aedes ${version} listening on ${address}:1883 and over TLS on ${address}:${tlsPort}`));
};
server.listen(1883, address, listenTls);
