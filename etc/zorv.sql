-- The tables of a Zorv database: the database that DBPROFILE (the system
-- database) and a connector's USERDB name. Load it into an empty database
-- with the MariaDB (or MySQL) client:
--
--   mariadb -u zorv -p zorv < etc/zorv.sql
--
-- With TABLE_PREFIX set, every table name carries the prefix: put it before
-- the name that follows each CREATE TABLE and INSERT line, for example for
-- TABLE_PREFIX=gw_
--
--   sed -E 's/^(CREATE TABLE IF NOT EXISTS|INSERT IGNORE INTO) /&gw_/' etc/zorv.sql | mariadb ...
--
-- Loading it again changes nothing: a table that exists stays as it is,
-- and so does the schema version it holds. On a database made for an older
-- version of zorvd it adds the tables that are missing; then run
-- "zorvd --upgradedb" to bring the others to the version this file makes.
--
-- Sizes are generous on purpose: MariaDB in its default (strict) mode
-- refuses a whole row when one value is longer than its column.

-- The schema version zorvd checks at start-up.
CREATE TABLE IF NOT EXISTS zorvsystem (
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  UNIQUE INDEX idx_zorvsystem_keyname (keyname)
);
INSERT IGNORE INTO zorvsystem (keyname, value) VALUES ('zorvschema', '46');

-- One row per account of a connector with USERDB. charge_balance NULL
-- makes a prepaid account (credits in creditssend, billionths in
-- creditssenddec); a number makes a charge-balance account.
CREATE TABLE IF NOT EXISTS zorvuser (
  userid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  parent_id INTEGER,
  username VARCHAR(64) NOT NULL,
  password VARCHAR(255),
  md5password CHAR(32),
  crypt_password VARCHAR(255),
  usergroup VARCHAR(16),
  mode VARCHAR(64),
  creditssend INTEGER DEFAULT 0,
  creditssenddec INTEGER DEFAULT 0,
  creditslookup INTEGER DEFAULT 0,
  charge_balance NUMERIC(13,4),
  allowpostpaid TINYINT DEFAULT 0,
  charge_balance_postpaid_limit NUMERIC(13,4),
  charges VARCHAR(255),
  routing VARCHAR(255),
  clientconfig VARCHAR(255),
  route VARCHAR(80),
  routedlr VARCHAR(80),
  routesat VARCHAR(80),
  satpoolcreate VARCHAR(80),
  forcesourceaddr VARCHAR(64),
  valid_sources VARCHAR(255),
  cert_fingerprint VARCHAR(40),
  min_vp INTEGER,
  max_vp INTEGER,
  dlr_delay DECIMAL(4,3),
  throughput INTEGER,
  maxsessions INTEGER,
  idletimeout INTEGER,
  expires_at DATETIME,
  lockeduntil DATETIME,
  failedlogins INTEGER DEFAULT 0,
  lastlogin DATETIME,
  lastfailedlogin DATETIME,
  lastipstr VARCHAR(80),
  UNIQUE INDEX idx_zorvuser_username (username)
);

-- Where an account may log in from: one row per connector (its name, or
-- "*" for every connector) and address. An account without a row for
-- the connector is refused as a wrong password would be. ipstr is an
-- address or a host name (no "/length"); ipwidth the prefix length in
-- bits (NULL: the whole address); ipaddress an IPv4 address as a number,
-- used when ipstr is empty.
CREATE TABLE IF NOT EXISTS zorvuseraccess (
  userid INTEGER NOT NULL,
  ipaddress INTEGER UNSIGNED,
  ipwidth INTEGER,
  ipstr VARCHAR(80),
  connector VARCHAR(255) NOT NULL,
  INDEX idx_zorvuseraccess_userid (userid)
);

-- Shared balances (USE_ZORVUSER_CREDIT): each node's additions (p) and
-- subtractions (n) per account and column; the balance in zorvuser is
-- their sum over all nodes.
CREATE TABLE IF NOT EXISTS zorvuser_credits (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  nodeid INTEGER NOT NULL,
  username VARCHAR(64) NOT NULL,
  colname VARCHAR(32) NOT NULL,
  p DECIMAL(20,4) NOT NULL DEFAULT 0,
  n DECIMAL(20,4) NOT NULL DEFAULT 0,
  UNIQUE INDEX idx_zorvuser_credits_counter (nodeid, username, colname)
);

-- The route log (ROUTELOGDB): one row per message, its text (hexadecimal)
-- and its other options beside it.
CREATE TABLE IF NOT EXISTS routelog (
  msgid BIGINT NOT NULL PRIMARY KEY,
  origid BIGINT DEFAULT NULL,
  status INTEGER,
  bufferedstatus INTEGER,
  msgtype INTEGER,
  dlrvalue INTEGER,
  charcode INTEGER,
  npdus INTEGER DEFAULT 1,
  username VARCHAR(64),
  sourceaddr VARCHAR(255),
  sourceaddrton INTEGER,
  sourceaddrnpi INTEGER,
  destaddr VARCHAR(255),
  destaddrton INTEGER,
  destaddrnpi INTEGER,
  inconnector VARCHAR(255),
  outconnector VARCHAR(255),
  smscid VARCHAR(255),
  reason VARCHAR(255),
  reasontext TEXT,
  note TEXT,
  starttime DATETIME,
  startsecs BIGINT,
  startmsecs INTEGER,
  endtime DATETIME,
  endsecs BIGINT,
  endmsecs INTEGER,
  lastdlrsecs BIGINT,
  lastdlrmsecs INTEGER,
  charge NUMERIC(8,4),
  charge_cost NUMERIC(8,4),
  charge_reseller NUMERIC(8,4),
  charge_price_id INTEGER,
  charge_cost_price_id INTEGER,
  charge_reseller_price_id INTEGER,
  mcc SMALLINT,
  mnc SMALLINT,
  dlr_mcc SMALLINT,
  dlr_mnc SMALLINT,
  INDEX idx_routelog_starttime (starttime),
  INDEX idx_routelog_username (username),
  INDEX idx_routelog_origid (origid)
);
CREATE TABLE IF NOT EXISTS messagebody (
  id BIGINT NOT NULL PRIMARY KEY,
  data MEDIUMTEXT
);
CREATE TABLE IF NOT EXISTS messageoption (
  id BIGINT NOT NULL,
  optionkey INTEGER,
  data TEXT,
  INDEX idx_messageoption_id (id),
  INDEX idx_messageoption_key (optionkey)
);

-- The connectors' event lines (CONNECTORLOGDB).
CREATE TABLE IF NOT EXISTS connectorlog (
  logid BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  id BIGINT,
  origid BIGINT,
  connector VARCHAR(255),
  instance INTEGER,
  scts DATETIME,
  smscop INTEGER,
  retcode INTEGER,
  reason TEXT,
  remoteip VARCHAR(255),
  username VARCHAR(64),
  msgtype INTEGER,
  qpriority INTEGER,
  sourceaddr VARCHAR(255),
  sourceaddrton INTEGER,
  sourceaddrnpi INTEGER,
  destaddr VARCHAR(255),
  destaddrton INTEGER,
  destaddrnpi INTEGER,
  messagelen INTEGER DEFAULT 0,
  messageidin VARCHAR(255),
  smscid VARCHAR(255),
  pduseq INTEGER,
  pduseqmax INTEGER,
  startsecs BIGINT,
  startmsecs INTEGER,
  endsecs BIGINT,
  endmsecs INTEGER,
  deltime INTEGER,
  senderts INTEGER,
  aclentrywhoid INTEGER,
  aclentrywhereid INTEGER,
  imsi VARCHAR(64),
  vlr VARCHAR(64),
  INDEX idx_connectorlog_sourceaddr (sourceaddr),
  INDEX idx_connectorlog_destaddr (destaddr),
  INDEX idx_connectorlog_smscop (smscop)
);

-- The PDU log (PDULOGDB).
CREATE TABLE IF NOT EXISTS pdulog (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created DATETIME NOT NULL,
  msecs INTEGER NOT NULL,
  rw CHAR(1) NOT NULL,
  connector VARCHAR(255) NOT NULL,
  instance INTEGER NOT NULL,
  operation VARCHAR(255),
  trn INTEGER,
  status INTEGER,
  pdu MEDIUMTEXT
);

-- Phone books of the management protocol.
CREATE TABLE IF NOT EXISTS pb (
  pbid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbtype INTEGER,
  pbname VARCHAR(80),
  username VARCHAR(64)
);
CREATE TABLE IF NOT EXISTS pbentry (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbid INTEGER,
  company VARCHAR(80),
  name VARCHAR(80),
  destaddr CHAR(64),
  INDEX idx_pbentry_pbid (pbid)
);

-- The configuration kept in the database (DBCONFIG, zorvd --initdbconfig).
CREATE TABLE IF NOT EXISTS cfg_general (
  keyname VARCHAR(64),
  value VARCHAR(255),
  keyorder INTEGER,
  updated DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS cfg_connectors (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64),
  note TEXT,
  connector_order INTEGER,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL
);
CREATE TABLE IF NOT EXISTS cfg_connectoroptions (
  connectorid INTEGER,
  keyorder INTEGER,
  keyname VARCHAR(64),
  value VARCHAR(255),
  note TEXT,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  INDEX idx_cfg_connectoroptions_connectorid (connectorid)
);
CREATE TABLE IF NOT EXISTS cfg_plugins (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64),
  instances INTEGER,
  `offset` INTEGER,
  library VARCHAR(255),
  config VARCHAR(255),
  note TEXT,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  dbprofile VARCHAR(64)
);
CREATE TABLE IF NOT EXISTS cfg_satpools (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64),
  threaded TINYINT,
  quoted_reply TINYINT,
  ignore_destaddr TINYINT,
  random TINYINT,
  expire INTEGER,
  addressrange VARCHAR(255),
  note TEXT,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  softfail TINYINT DEFAULT 0
);
